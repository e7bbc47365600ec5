#include "Dependencies/admin/credentials.h"

#include <mutex>

namespace morvath::admin {

void Wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

RealCredentials::~RealCredentials() { Wipe(password_); }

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

}  // namespace morvath::admin
