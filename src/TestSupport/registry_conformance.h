// One set of registry tests run against every provider: the in-memory fake
// everywhere, and the real registry under Windows, so the fake that other
// components' tests rely on keeps failing exactly as the system does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Sys/registry/registry.h"
#include "TestSupport/fake_registry.h"

namespace morvath::testing {

// A scratch area in each hive that a test may fill and that is gone afterwards.
class RegistryEnv {
 public:
  virtual ~RegistryEnv() = default;
  virtual morvath::sys::registry::Provider& provider() = 0;
  // The scratch key's path in the hive; every test path starts with it.
  virtual std::string Root(Hive hive) = 0;
  // Set-up and inspection behind the provider's back.
  virtual void AddKey(Hive hive, const std::string& path) = 0;
  virtual void SetValue(Hive hive, const std::string& path, const std::string& name,
                        const FakeRegValue& value) = 0;
  virtual std::optional<FakeRegValue> GetValue(const std::string& path, const std::string& name) = 0;
  virtual bool HasKey(const std::string& path) = 0;
  // Refuses every access to an HKLM key.
  virtual void DenyAccess(const std::string& path) = 0;
};

struct RegistryEnvFactory {
  std::string name;
  std::function<std::unique_ptr<RegistryEnv>()> make;
};

class RegistryConformance : public ::testing::TestWithParam<RegistryEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }
  void TearDown() override { env_.reset(); }

  morvath::sys::registry::Provider& reg() { return env_->provider(); }
  std::string Lm(const std::string& rel = "") {
    return rel.empty() ? env_->Root(Hive::kLocalMachine) : env_->Root(Hive::kLocalMachine) + "\\" + rel;
  }

  std::unique_ptr<RegistryEnv> env_;
};

inline std::string RegistryEnvName(const ::testing::TestParamInfo<RegistryEnvFactory>& info) {
  return info.param.name;
}

}  // namespace morvath::testing
