/*
 * Keeps the administrator's user name and password behind a shared mutex. Get takes a shared lock,
 * so readers run together, while Set takes an exclusive lock and accepts only its first call.
 */
#include "Dependencies/admin/credentials.h"

#include <mutex>

#include "Common/secret/secret.h"

namespace morvath::dependencies::admin {

// The password does not linger in freed memory.
RealCredentials::~RealCredentials() { morvath::common::secret::Wipe(password_); }

std::pair<std::string, std::string> RealCredentials::Get() {
  std::shared_lock lock(mu_);
  return {userName_, password_};
}

Status RealCredentials::Set(const std::string& userName, const std::string& password) {
  std::unique_lock lock(mu_);
  if (isSetCredentialsCalled_) return Fail(Error(kSetCalledTwice));
  userName_ = userName;
  password_ = password;
  isSetCredentialsCalled_ = true;
  return Ok();
}

}  // namespace morvath::dependencies::admin
