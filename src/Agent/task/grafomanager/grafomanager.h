// "installGrafoManager": installs the manager software of the network-attached
// graphics accelerator associated with the instance. The accelerator's
// manager endpoint, reached through the proxy that the association names,
// says which installer to use; the installer is downloaded, its signature is
// checked against the maker's signer and it is installed silently.
// Runs only from the built-in task document.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Common/scope/scoped_override.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::sys::imds {
class httpProvider;
}
namespace morvath::sys::trust {
class Manager;
}

namespace morvath::agent::task::grafomanager {

inline constexpr int kLowestMajor = 6;
inline constexpr int kLowestMinor = 2;
inline constexpr std::string_view kVersionKey = "Software\\Talvern\\QarnDuctelGPUs\\QarnDuctelGPUs_Manager";
inline constexpr std::string_view kVersionValue = "Version";
inline constexpr std::string_view kAssociationsPath = "ductel-gpus/associations";
inline constexpr std::string_view kAssociationPathPrefix = "ductel-gpus/associations/";
inline constexpr int kNotAvailableStatus = 404;
inline constexpr uint16_t kEndpointPort = 8080;
inline constexpr std::string_view kVersionsPath = "/vorp/rest/versions";
inline constexpr std::string_view kVersionRequestBody = "{}";
inline constexpr std::chrono::seconds kVersionTimeout{20};
inline constexpr std::chrono::seconds kDownloadTimeout{120};
inline constexpr int kMaxTries = 3;
inline constexpr std::string_view kWorkFolderPrefix = "Morvath";
inline constexpr std::string_view kInstallerPattern = "tarnim_*.msi";
inline constexpr std::string_view kLogPattern = "tarnim_*.log";
// Bounds on what the endpoint may send.
inline constexpr size_t kMaxVersionAnswerBytes = 1u << 20;
inline constexpr uint64_t kMaxInstallerBytes = uint64_t{1} << 31;

// What a real machine uses; tests replace it (ScopedGrafoSettings).
struct GrafoSettings {
  // The manager endpoint's host name, resolved by the proxy.
  std::string EndpointHost = "ductel-gpus.talvern.internal";
  // The web address that the version-information failure points to.
  std::string DocumentationUrl = "https://talvern.example.com/docs/ductel-gpus/manager-setup";
  // The subject name (common name) of the certificate that signs the
  // maker's installers; a file signed by anybody else is not run.
  std::string ExpectedSigner = "Talvern DuctelGPUs";
};
const GrafoSettings& Settings();

GrafoSettings& GrafoSettingsSlot();
using ScopedGrafoSettings = morvath::common::scope::ScopedOverride<&GrafoSettingsSlot>;

// The task's own HTTP transports and trust manager, made at each use.
// Production: the platform's proxied transport and the system trust manager;
// tests replace them (ScopedGrafoFactories).
struct GrafoFactories {
  std::function<std::unique_ptr<morvath::sys::imds::httpProvider>(const std::string& proxyHost, uint16_t proxyPort,
                                                                  std::chrono::milliseconds timeout, size_t maxBody)>
      Http;
  std::function<std::shared_ptr<morvath::sys::trust::Manager>(const std::string& expectedSigner)> Trust;
};

GrafoFactories& GrafoFactoriesSlot();
// A factory the test leaves empty stays the production one.
class ScopedGrafoFactories : public morvath::common::scope::ScopedOverride<&GrafoFactoriesSlot> {
 public:
  explicit ScopedGrafoFactories(GrafoFactories factories);
};

struct grafoConnection {
  std::string ConnectionType;
  std::string Ipv4Address;
  std::string Port;
  static constexpr auto Fields() {
    return std::tuple{morvath::Field{"ConnectionType", "connectionType", &grafoConnection::ConnectionType},
                      morvath::Field{"Ipv4Address", "ipv4Address", &grafoConnection::Ipv4Address},
                      morvath::Field{"Port", "port", &grafoConnection::Port}};
  }
};

// The association record of the metadata.
struct grafoInfo {
  std::string Version;
  std::string DuctelGpuId;
  std::string DuctelGpuType;
  grafoConnection ConnectionConfig;
  static constexpr auto Fields() {
    return std::tuple{morvath::Field{"Version", "version", &grafoInfo::Version},
                      morvath::Field{"DuctelGpuId", "ductelGpuId", &grafoInfo::DuctelGpuId},
                      morvath::Field{"DuctelGpuType", "ductelGpuType", &grafoInfo::DuctelGpuType},
                      morvath::Field{"ConnectionConfig", "", &grafoInfo::ConnectionConfig}};
  }
};

struct Component {
  int64_t Priority = 0;
  std::string Id;
  std::string Version;
  std::string Path;
  static constexpr auto Fields() {
    return std::tuple{morvath::Field{"Priority", "priority", &Component::Priority},
                      morvath::Field{"Id", "id", &Component::Id}, morvath::Field{"Version", "version", &Component::Version},
                      morvath::Field{"Path", "path", &Component::Path}};
  }
};

// The manager endpoint's version answer.
struct grafoMsiInfo {
  std::string Version;
  std::vector<Component> Components;
  static constexpr auto Fields() {
    return std::tuple{morvath::Field{"Version", "version", &grafoMsiInfo::Version},
                      morvath::Field{"Components", "", &grafoMsiInfo::Components}};
  }
};

// The proxy address "http://host:port", checked: a plain-HTTP proxy at an
// IPv4 address and a port from 1 to 65535.
struct ProxyUrl {
  std::string Host;
  uint16_t Port = 0;
};
Result<ProxyUrl> ParseProxyUrl(const std::string& text);

// An answer of the endpoint: its body (empty when no answer came), its HTTP
// status (0 then) and the try that got it (kMaxTries when none did).
struct HttpAnswer {
  std::string Body;
  int StatusCode = 0;
  int Tries = 0;
};

// Installed version from the registry; the read's error unchanged.
Result<std::string> GetGrafoVersion(Util& util);

// Up to kMaxTries POSTs of `body` (Content-Type "application/json"), each
// allowed kVersionTimeout, one after another. After kMaxTries failed sends:
// an empty body and no error. An answer with a status other than 200 is the
// error naming the status and the try.
Result<HttpAnswer> SendHttpPostJson(Util& util, const std::string& host,
                                    const std::string& path, const ProxyUrl& proxy, std::string_view body);

// Up to kMaxTries GETs, each allowed kDownloadTimeout. Only a 200 answer's
// body is written into `filePath` (created or emptied first); any other
// status, or no answer after kMaxTries, is an error naming the status or the
// tries, and the file then holds no part of any error page.
Status GetHttpBinaryFile(Util& util, const std::string& host, const std::string& path,
                         const ProxyUrl& proxy, const std::string& filePath);

// "cannot verify digital signature" unless the file is validly signed by the
// expected signer.
Status VerifySignature(const std::string& filePath);

// The association name from the list answer: its first line, trimmed.
Result<std::string> AssociationName(std::string_view listAnswer);

// No inputs.
struct GrafoManagerInputs {
  static constexpr auto Fields() { return std::tuple{}; }
};

class GrafoManager : public Task {
 public:
  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeGrafoManager(const TaskInputs& inputs, Util& util);

}  // namespace morvath::agent::task::grafomanager
