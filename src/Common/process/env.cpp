/*
 * Sets a variable for the lifetime of an object and restores its earlier state, unset included,
 * when the object is destroyed.
 */
#include "Common/process/env.h"

namespace morvath::common::process {

ScopedEnvVar::ScopedEnvVar(std::string_view name, const std::optional<std::string>& value)
    : name_(name), saved_(GetEnv(name)) {
  SetEnv(name_, value);
}

ScopedEnvVar::~ScopedEnvVar() { SetEnv(name_, saved_); }

}  // namespace morvath::common::process
