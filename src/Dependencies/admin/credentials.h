// The administrator's user name and password, held in memory only and settable
// once per process (by the administrator-account task).
#pragma once

#include <shared_mutex>
#include <string>
#include <utility>

#include "Types/error.h"

namespace morvath::dependencies::admin {

class Credentials {
 public:
  virtual ~Credentials() = default;
  // (user name, password); two empty texts before Set.
  virtual std::pair<std::string, std::string> Get() = 0;
  virtual Status Set(const std::string& userName, const std::string& password) = 0;
};

inline constexpr const char* kSetCalledTwice = "Set credentials already called (can only be called once).";

class RealCredentials final : public Credentials {
 public:
  RealCredentials() = default;
  ~RealCredentials() override;
  RealCredentials(const RealCredentials&) = delete;
  RealCredentials& operator=(const RealCredentials&) = delete;

  std::pair<std::string, std::string> Get() override;
  Status Set(const std::string& userName, const std::string& password) override;

 private:
  std::shared_mutex mu_;
  bool isSetCredentialsCalled_ = false;
  std::string userName_;
  std::string password_;
};

}  // namespace morvath::dependencies::admin
