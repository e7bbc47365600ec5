/*
 * An in-memory environment for tests. Its map uses transparent comparison, so string_view names
 * are found without building a string, and every Getenv appends the asked name to the log that
 * Lookups copies out.
 */
#include "TestSupport/fake_environment.h"

#include <utility>

namespace morvath::testing {

FakeEnvironment::FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars)
    : vars_(vars) {}

std::string FakeEnvironment::Getenv(std::string_view name) {
  std::lock_guard lock(mu_);
  // Names are logged even when unset; an unset name and one set to an empty value both return an
  // empty string.
  lookups_.emplace_back(name);
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

void FakeEnvironment::Set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  vars_[std::string(name)] = std::string(value);
}

void FakeEnvironment::Unset(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> FakeEnvironment::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

}  // namespace morvath::testing
