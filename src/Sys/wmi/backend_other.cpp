// Off Windows there is no WMI: the provider still builds (portable code makes
// one), and every call through it fails.

#include "Sys/wmi/provider.h"

namespace morvath::sys::wmi {

namespace {

Error Unsupported() { return Error("WMI is not available on this platform"); }

class UnsupportedBackend final : public Backend {
 public:
  Result<std::vector<Value>> Query(const std::string&, const std::vector<std::string>&) override {
    return Fail(Unsupported());
  }
  ComInit InitializeCom() override { return {ComInit::State::kFailed, Unsupported()}; }
  void UninitializeCom() override {}
  Result<Value> CallMethod(const std::string&, const std::string&, const std::vector<Value>&) override {
    return Fail(Unsupported());
  }
  Status WriteShortcut(const std::string&, const std::string&, const std::string&) override {
    return Fail(Unsupported());
  }
  Result<std::vector<std::string>> ListScheduledTaskPaths(const std::string&) override { return Fail(Unsupported()); }
};

}  // namespace

std::shared_ptr<Backend> NewSystemBackend() { return std::make_shared<UnsupportedBackend>(); }

}  // namespace morvath::sys::wmi
