/*
 * Installs a manager package from an endpoint reached through a proxy that instance metadata
 * names. Execute returns Success early on an older Windows version, on a version already recorded
 * in the registry, or when metadata reports the service as not available. Otherwise it reads the
 * association list and entry from metadata, checks the proxy, and posts a version request. It
 * downloads the first listed installer into a new temporary folder and holds the file against
 * writers. It then checks the file's signature, runs msiexec quietly with a log file, and reads
 * the version back. HTTP clients and trust managers come from a process-wide factory slot that
 * ScopedGrafoFactories can override; the endpoint host, signer and documentation link come from a
 * settings slot.
 */
#include "Agent/task/grafomanager/grafomanager.h"

#include <charconv>

#include "Agent/task/decode.h"
#include "Agent/task/inputs.h"
#include "Common/config/paths.h"
#include "Common/fs/temp_name.h"
#include "Common/scope/scope_exit.h"
#include "Common/text/trim.h"
#include "Dependencies/json/standard_json.h"
#include "Dependencies/util/util.h"
#include "Sys/imds/imds_provider.h"
#include "Sys/imds/provider.h"
#include "Sys/registry/registry.h"
#include "Sys/trust/trust.h"
#include "Types/filesystem.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::task::grafomanager {

namespace imds = morvath::sys::imds;

namespace {

// Production defaults: a proxied HTTP client for each host, port, timeout and body limit, and a
// trust manager for the expected signer.
GrafoFactories ProductionFactories() {
  return GrafoFactories{
      .Http = [](const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                 size_t maxBody) { return imds::NewProxiedHttpClient(host, port, timeout, maxBody); },
      .Trust = [](const std::string& signer) -> std::shared_ptr<morvath::sys::trust::Manager> {
        return std::make_shared<morvath::sys::trust::Management>(signer);
      }};
}

constexpr std::string_view kSignatureError = "cannot verify digital signature";

// Empty text is not a number.
bool IsDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal number as written by nobody but a machine: no sign, no leading
// zero (some readers take "010" for octal).
bool IsPlainNumber(std::string_view s) { return IsDigits(s) && (s.size() == 1 || s.front() != '0'); }

// Dotted decimal, four parts of at most three digits each, none above 255.
bool IsIpv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (!IsPlainNumber(part) || part.size() > 3) return false;
    int n = 0;
    // At most three digits have been allowed through, so the int can't overflow.
    std::from_chars(part.data(), part.data() + part.size(), n);
    if (n > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// One request of the endpoint, tried up to kMaxTries times while no answer
// comes. `onAnswer` consumes the answer; its error ends the tries.
struct Attempt {
  // Empty when every try failed to send. Any answer is kept here, whatever its HTTP status.
  std::optional<imds::HttpResponse> Response;
  // The number of the try that got an answer, or kMaxTries when none did.
  int Tries = 0;
  MaybeError LastSendError;
};

// Only send failures are retried. An answer with an error status ends the loop, and the caller
// judges it. This function itself never returns an error.
Result<Attempt> SendWithTries(Util& util, const imds::HttpRequest& request,
                              const ProxyUrl& proxy, std::chrono::milliseconds timeout, size_t maxBody) {
  Attempt out;
  for (out.Tries = 1; out.Tries <= kMaxTries; ++out.Tries) {
    // A new transport for every try: nothing of a failed connection is reused.
    auto client = GrafoFactoriesSlot().Http(proxy.Host, proxy.Port, timeout, maxBody);
    auto response = client->Do(request);
    if (response) {
      out.Response = std::move(*response);
      return out;
    }
    // Each failed try is logged as a warning with its number and the send error.
    util.Logger->Warnf("%s request to %s try %d of %d failed: %w", request.Method, request.Host, out.Tries, kMaxTries,
                       response.error());
    out.LastSendError = response.error();
  }
  // The loop leaves Tries at kMaxTries + 1; this restores it to the last try's number.
  out.Tries = kMaxTries;
  return out;
}

// Every endpoint request uses the fixed kEndpointPort, whatever host is given.
Result<imds::HttpRequest> EndpointRequest(std::string_view method, const std::string& host, const std::string& path) {
  return imds::NewRequest(method, host, kEndpointPort, path);
}

// For example, status 404 on the first try reads "... answered with HTTP status 404 on try 1 of
// N", with N being kMaxTries.
Error StatusError(std::string_view what, int status, int tryNumber) {
  return Errorf("%s answered with HTTP status %d on try %d of %d", what, status, tryNumber, kMaxTries);
}

// Creates an empty file from `pattern` in `folder` and closes it again.
Result<std::string> CreateEmptyFile(types::FileSystem& fs, const std::string& folder, std::string_view pattern) {
  // Up to 100 random names are tried. An exclusive create fails when a name is taken; if the path
  // exists, the next name is tried, and any other error ends the search. The file is created with
  // mode 0600, closed at once, and its full path returned.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = morvath::common::fs::RandomTempName("createtemp", pattern);
    if (!name) return Fail(name.error());
    const std::string path = morvath::common::config::JoinPath({folder, *name});
    auto file = fs.OpenFile(path, types::kReadWrite | types::kCreate | types::kExclusive, 0600);
    if (!file) {
      if (auto present = fs.IsPathPresent(path); present && *present) continue;
      return Fail(file.error());
    }
    if (auto st = fs.Close(*file); !st) return Fail(st.error());
    return path;
  }
  return Fail(Errorf("createtemp %s: too many attempts to find a free name",
                     morvath::common::config::JoinPath({folder, pattern})));
}

}  // namespace

// One process-wide settings object, created on first use and shared by every caller.
GrafoSettings& GrafoSettingsSlot() {
  static GrafoSettings settings;
  return settings;
}

GrafoFactories& GrafoFactoriesSlot() {
  static GrafoFactories factories = ProductionFactories();
  return factories;
}

const GrafoSettings& Settings() { return GrafoSettingsSlot(); }

namespace {

// Any factory the caller left empty is filled from the production defaults, so an override may
// replace just one of the two.
GrafoFactories WithProduction(GrafoFactories factories) {
  GrafoFactories production = ProductionFactories();
  return GrafoFactories{.Http = factories.Http ? std::move(factories.Http) : std::move(production.Http),
                        .Trust = factories.Trust ? std::move(factories.Trust) : std::move(production.Trust)};
}

}  // namespace

ScopedGrafoFactories::ScopedGrafoFactories(GrafoFactories factories)
    : ScopedOverride(WithProduction(std::move(factories))) {}

Result<ProxyUrl> ParseProxyUrl(const std::string& text) {
  constexpr std::string_view kScheme = "http://";
  auto bad = [&](std::string_view why) { return Fail(Errorf("parse %q: %s", text, why)); };
  if (!std::string_view(text).starts_with(kScheme)) return bad("the proxy must be a plain http address");
  std::string_view rest = std::string_view(text).substr(kScheme.size());
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  const std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (!IsIpv4(host)) return bad("the proxy host is no IPv4 address");
  unsigned value = 0;
  if (!IsPlainNumber(port) || port.size() > 5) return bad("invalid port");
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value == 0 || value > 65535) return bad("invalid port");
  return ProxyUrl{std::string(host), static_cast<uint16_t>(value)};
}

// Takes the first line of the trimmed answer and trims it; "abc\ndef" gives "abc". The name is
// refused if it is "." or "..", or if it holds any character outside letters, digits, '.', '_' and
// '-'.
Result<std::string> AssociationName(std::string_view listAnswer) {
  const std::string_view trimmed = morvath::common::text::TrimSpace(listAnswer);
  const std::string first(morvath::common::text::TrimSpace(trimmed.substr(0, trimmed.find('\n'))));
  if (first.empty()) return Fail(Error("The DuctelGPU association list is empty"));
  // The name becomes one segment of a metadata path.
  if (first == "." || first == ".." ||
      first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos)
    return Fail(Errorf("Invalid DuctelGPU association name %q", first));
  return first;
}

// Returns the registry string value as is. An empty text counts as not installed in Execute.
Result<std::string> GetGrafoVersion(Util& util) {
  auto value = util.Reg->GetLocalMachineStringValue(std::string(kVersionKey), std::string(kVersionValue));
  if (!value) return Fail(value.error());
  return value->Text;
}

// When no try got an answer, this returns an answer with its try count, a default status and an
// empty body; Execute then reports the empty body. A status other than 200 fails. Otherwise the
// whole body is read; the client was given kMaxVersionAnswerBytes as its body limit.
Result<HttpAnswer> SendHttpPostJson(Util& util, const std::string& host,
                                    const std::string& path, const ProxyUrl& proxy, std::string_view body) {
  auto request = EndpointRequest("POST", host, path);
  if (!request) return Fail(request.error());
  request->Body = std::string(body);
  request->SetHeader("Content-Type", "application/json");
  auto attempt = SendWithTries(util, *request, proxy, kVersionTimeout, kMaxVersionAnswerBytes);
  if (!attempt) return Fail(attempt.error());
  HttpAnswer answer;
  answer.Tries = attempt->Tries;
  if (!attempt->Response) return answer;
  answer.StatusCode = attempt->Response->StatusCode;
  if (answer.StatusCode != 200)
    return Fail(StatusError("The DuctelGPUs manager endpoint's version request", answer.StatusCode, answer.Tries));
  if (attempt->Response->Body) {
    auto all = attempt->Response->Body->ReadAll();
    if (!all) return Fail(all.error());
    answer.Body = std::move(*all);
  }
  return answer;
}

// No answer after every try fails with the last send error, and a status other than 200 fails.
// Otherwise the body is streamed piece by piece into the file, which is opened with truncation so
// no older content remains.
Status GetHttpBinaryFile(Util& util, const std::string& host, const std::string& path,
                         const ProxyUrl& proxy, const std::string& filePath) {
  auto request = EndpointRequest("GET", host, path);
  if (!request) return Fail(request.error());
  auto attempt = SendWithTries(util, *request, proxy, kDownloadTimeout, kMaxInstallerBytes);
  if (!attempt) return Fail(attempt.error());
  if (!attempt->Response) {
    return Fail(Errorf("The DuctelGPUs manager installer could not be downloaded: no answer after %d tries: %w",
                       attempt->Tries, *attempt->LastSendError));
  }
  if (attempt->Response->StatusCode != 200)
    return Fail(StatusError("The DuctelGPUs manager installer download", attempt->Response->StatusCode, attempt->Tries));

  auto file = util.File->OpenFile(filePath, types::kReadWrite | types::kCreate | types::kTruncate, 0666);
  if (!file) return Fail(file.error());
  Status copied = Ok();
  if (attempt->Response->Body) {
    copied = attempt->Response->Body->CopyTo([&](std::string_view piece) -> Status {
      auto written = util.File->WriteString(*file, piece);
      if (!written) return Fail(written.error());
      return Ok();
    });
  }
  // The file is closed before either result is judged, so a failed copy still releases the handle.
  auto closed = util.File->Close(*file);
  if (!copied) {
    // A partial installer is never left to be checked and run later.
    (void)util.File->Truncate(filePath, 0);  // the copy's error is the one to report
    return Fail(Errorf("The DuctelGPUs manager installer download failed on try %d of %d: %w", attempt->Tries,
                       kMaxTries, copied.error()));
  }
  // A close error is reported only when the copy itself succeeded.
  if (!closed) return Fail(closed.error());
  return Ok();
}

// A missing trust manager and a failed check give the same error, whose text is kSignatureError.
Status VerifySignature(const std::string& filePath) {
  auto manager = GrafoFactoriesSlot().Trust(Settings().ExpectedSigner);
  if (!manager || !manager->VerifySignature(filePath)) return Fail(Error(std::string(kSignatureError)));
  return Ok();
}

// The inputs are decoded only so that malformed ones are refused. The decoded values are not used,
// and exactly one task is made.
Result<TaskList> InitializeGrafoManager(const TaskInputs& inputs, Util&) {
  GrafoManagerInputs decoded;
  if (auto st = DecodeInputs(inputs, decoded); !st) return Fail(st.error());
  return TaskList{std::make_shared<GrafoManager>()};
}

Result<TaskStatus> GrafoManager::Execute(Util& util, const TaskStatus&, const Stage&) {
  util.Logger->Info("Installing DuctelGPUs manager");

  auto windows = GetWindowsMajorAndMinorVersion();
  if (!windows) return Fail(windows.error());
  // The version is compared by major first, then minor. Equal majors with a lower minor also skip.
  // A version too old is a Success, not a failure.
  if (windows->Major < kLowestMajor || (windows->Major == kLowestMajor && windows->Minor < kLowestMinor)) {
    util.Logger->Infof("DuctelGPUs are not supported in this version of Windows %v.%v", windows->Major, windows->Minor);
    return TaskStatus::Success;
  }

  // A read error means "not installed".
  if (auto installed = GetGrafoVersion(util); installed && !installed->empty()) {
    util.Logger->Infof("DuctelGPU already installed, version:%v", *installed);
    return TaskStatus::Success;
  }

  auto list = util.Imds->GetMetaData(std::string(kAssociationsPath));
  if (list.Err) {
    // Only this one status means the service is not available, and that gives Success. Any other
    // metadata error fails the task.
    if (list.Resp && list.Resp->StatusCode == kNotAvailableStatus) {
      util.Logger->Info("Welm is not available on this instance");
      return TaskStatus::Success;
    }
    return Fail(Errorf("Failed to get duktel GPU associations from instance metadata: %w", *list.Err));
  }
  auto name = AssociationName(list.Value);
  if (!name) return Fail(name.error());

  // The validated name becomes the last segment of the metadata path.
  auto association = util.Imds->GetMetaData(std::string(kAssociationPathPrefix) + *name);
  if (association.Err) return Fail(*association.Err);

  grafoInfo info;
  if (auto st = util.Json->UnmarshalInto(association.Value, info); !st) return Fail(st.error());

  // The metadata address and port are joined into a URL and parsed, so they pass the same IPv4 and
  // port checks as any proxy text.
  auto proxy = ParseProxyUrl(Sprintf("http://%v:%v", info.ConnectionConfig.Ipv4Address, info.ConnectionConfig.Port));
  if (!proxy) return Fail(proxy.error());

  const GrafoSettings& settings = Settings();
  auto answer = SendHttpPostJson(util, settings.EndpointHost, std::string(kVersionsPath), *proxy, kVersionRequestBody);
  if (!answer) return Fail(answer.error());
  // Also reached when no version request got an answer, because the answer body is then empty.
  if (answer->Body.empty()) {
    return Fail(Error(
        "Failed to get ductel GPU version information. Make sure you followed the steps documented here: " +
        settings.DocumentationUrl));
  }

  grafoMsiInfo msiInfo;
  if (auto st = util.Json->UnmarshalInto(answer->Body, msiInfo); !st)
    return Fail(Errorf("Failed to unmarshal ductel GPU version information: %w", st.error()));
  // A reply with no components fails and reports the status and try number of the answer.
  if (msiInfo.Components.empty()) {
    return Fail(Errorf("The DuctelGPUs manager endpoint listed no installer (HTTP status %d on try %d of %d)",
                       answer->StatusCode, answer->Tries, kMaxTries));
  }
  // Only the first listed component is installed.
  const std::string& installerPath = msiInfo.Components.front().Path;

  // A new work folder is made under the agent's temporary folder with kWorkFolderPrefix. The error
  // is logged before it is returned.
  auto folder = util.File->TempDir(morvath::common::config::Paths().LocalTempDir, std::string(kWorkFolderPrefix));
  if (!folder) {
    util.Logger->Error(folder.error().Message());
    return Fail(folder.error());
  }
  // The installer and log files are created empty first, so their names are reserved before the
  // download and the install use them.
  auto msiPath = CreateEmptyFile(*util.File, *folder, kInstallerPattern);
  if (!msiPath) return Fail(msiPath.error());
  auto logPath = CreateEmptyFile(*util.File, *folder, kLogPattern);
  if (!logPath) return Fail(logPath.error());

  if (auto st = GetHttpBinaryFile(util, settings.EndpointHost, installerPath, *proxy, *msiPath); !st)
    return Fail(st.error());

  // Held open against writers from before the check until the installer has
  // run, so that the file checked is the file installed.
  auto hold = util.File->OpenFile(*msiPath, types::kReadOnly | types::kDenyWrite, 0);
  if (!hold) return Fail(hold.error());
  // Closes the held handle on every later return, including a failed signature check and a failed
  // install.
  const morvath::common::scope::ScopeExit release(
      [&fs = *util.File, file = *hold] { (void)fs.Close(file); });  // read-only: nothing to lose on close

  // The signature is checked while the file is held.
  if (auto st = VerifySignature(*msiPath); !st) return Fail(st.error());

  // msiexec installs quietly (/qn) and writes its log to the reserved log file.
  types::Command command =
      types::Command::New(morvath::common::config::Paths().MsiexecExe, {"/i", *msiPath, "/qn", "/log", *logPath});
  // Only the run error decides. The command's output is not inspected.
  if (auto err = util.Runner->Output(command).Err) {
    util.Logger->Error(err->Message());
    return Fail(*err);
  }

  // The registry value is read again to confirm the install; a read error fails the task.
  auto version = GetGrafoVersion(util);
  if (!version) {
    util.Logger->Errorf("Failed checking DuctelGPUs installation: %w", version.error());
    return Fail(version.error());
  }
  util.Logger->Infof("Installed DuctelGPUs manager %v", *version);
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::grafomanager
