/*
 * Enables the OpenSSH server by running dism.exe and netsh.exe through Util's runner and using its
 * metadata, file, permission and service managers. A run goes in order: read dism's capability
 * listing and add the capability when it is only offered, add an inbound TCP 22 firewall rule,
 * write the metadata public key into the administrators' key file, then set sshd to start
 * automatically and start it when not running. MatchCapabilityBlocks cuts the listing into blocks
 * and Matches tests identities in them. A failing step returns at once; earlier steps stay done.
 */
#include "Agent/task/openssh/openssh.h"


#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Dependencies/util/util.h"
#include "Sys/imds/provider.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Types/acl_manager.h"
#include "Types/filesystem.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::task::openssh {

namespace {

// Error code that, on a failed CreateAdministratorsFile, sends the key file down the rewrite path;
// any other code fails the step.
constexpr uint32_t kFileExists = 80;

// Output carries both the captured text and Err, so callers check Err before trusting the text.
types::OutputResult RunTool(Util& util, const std::string& path, std::vector<std::string> args) {
  types::Command command = types::Command::New(path, std::move(args));
  return util.Runner->Output(command);
}

constexpr std::string_view kIdentity = "Capability Identity : ";

// The tool's listing is matched by hand, as the patterns
// "Capability Identity : <name>(.*)" and
// "Capability Identity : (.*)\r\nState : <state>\r\n" would match it: a dot
// of the name, put in as it is, and ".*" stand for characters of one line.
bool LineCharacter(char c) { return c != '\r' && c != '\n'; }

bool Matches(std::string_view name, std::string_view block) {
  for (size_t at = block.find(kIdentity); at != std::string_view::npos; at = block.find(kIdentity, at + 1)) {
    const std::string_view rest = block.substr(at + kIdentity.size());
    if (rest.size() < name.size()) return false;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = name[i] == '.' ? LineCharacter(rest[i]) : rest[i] == name[i];
    if (same) return true;
  }
  return false;
}

std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<TaskList> InitializeOpenSsh(const TaskInputs& inputs, Util&) {
  auto task = std::make_shared<OpenSsh>();
  if (auto st = DecodeInputs(inputs, *task); !st) return Fail(st.error());
  return TaskList{std::move(task)};
}

// Each block runs from the label through the exact tail CR-LF "State : <state>" CR-LF, so a
// listing with bare line feeds yields no blocks. No path here returns an error.
Result<std::vector<std::string>> MatchCapabilityBlocks(const std::string& listing, std::string_view state) {
  std::vector<std::string> out;
  const std::string tail = Sprintf("\r\nState : %s\r\n", state);
  const std::string_view text = listing;
  for (size_t at = text.find(kIdentity); at != std::string_view::npos;) {
    size_t end = at + kIdentity.size();
    while (end < text.size() && LineCharacter(text[end])) ++end;
    if (text.substr(end).starts_with(tail)) {
      out.emplace_back(text.substr(at, end + tail.size() - at));
      // Resume past the whole block; on a mismatch the search only steps one character beyond the
      // label, so the next identity is still found.
      at = text.find(kIdentity, end + tail.size());
    } else {
      at = text.find(kIdentity, at + 1);
    }
  }
  return out;
}

Result<std::vector<std::string>> GetWindowsCapabilities(std::string_view state, Util& util) {
  // /English keeps the labels and state words in the English text the matching compares against.
  auto run = RunTool(util, morvath::common::config::Paths().DismExe, {"/online", "/Get-Capabilities", "/English"});
  if (run.Err) return Fail(*run.Err);
  return MatchCapabilityBlocks(run.Output, state);
}

Result<bool> IsCapabilityInstalled(std::string_view name, Util& util) {
  // Only blocks in the Installed state are searched, so an identity shown in any other state
  // counts as not installed.
  auto blocks = GetWindowsCapabilities(kInstalled, util);
  if (!blocks) return Fail(blocks.error());
  for (const auto& b : *blocks) {
    if (Matches(name, b)) return true;
  }
  return false;
}

Status AddWindowsCapability(std::string_view name, Util& util) {
  auto blocks = GetWindowsCapabilities(kNotPresent, util);
  if (!blocks) return Fail(blocks.error());
  for (const auto& b : *blocks) {
    if (!Matches(name, b)) continue;
    const std::string firstLine = b.substr(0, b.find("\r\n"));
    const std::size_t colon = firstLine.find(':');
    addCapability(TrimBlanks(colon == std::string::npos ? "" : std::string_view(firstLine).substr(colon + 1)), util);
    // Success is returned once the add has been attempted, whatever dism's exit code; only the
    // first matching block is added.
    return Ok();
  }
  return Fail(Errorf("Windows instance doesn't support the '%v' capability", name));
}

void addCapability(const std::string& identity, Util& util) {
  auto run = RunTool(util, morvath::common::config::Paths().DismExe,
                     {"/Quiet", "/NoRestart", "/Online", "/Add-Capability", "/CapabilityName:" + identity});
  util.Logger->Infof("Adding capability: %v getting result: %v", identity, run.Output);
  // Failures are only logged: a negative exit code is taken as the program not running, the
  // restart-required code stays silent, and any other code becomes a warning.
  if (run.Err) {
    const types::ExitCode code = util.Runner->ErrorExitCode(*run.Err);
    if (code < 0) util.Logger->Warnf("dism.exe could not be run to add %v: %v", identity, *run.Err);
    else if (code != kRestartRequired) util.Logger->Warnf("dism.exe exited with code %d while adding %v", code, identity);
  }
}

Status addSshFirewallRule(Util& util) {
  util.Logger->Info("Adding firewall rule");
  auto run = RunTool(util, morvath::common::config::Paths().NetshExe,
                     {"advfirewall", "firewall", "add", "rule", "name=sshd", "dir=in", "localport=22", "protocol=tcp",
                      "action=allow", "enable=yes"});
  if (run.Err) return Fail(*run.Err);
  return Ok();
}

Status createAdministratorAuthorizedKeyFile(Util& util) {
  // The key is fetched first, so missing metadata fails before the folder or file is touched.
  auto key = util.Imds->GetMetaData(std::string(kPublicKeyPath));
  if (key.Err) return Fail(*key.Err);

  types::FileSystem& files = *util.File;
  const std::string dir = morvath::common::config::Paths().SshDataDir;
  auto dirPresent = files.IsPathPresent(dir);
  if (!dirPresent) return Fail(dirPresent.error());
  if (!*dirPresent) {
    if (auto st = util.Permission->CreateAdministratorsFolder(dir); !st)
      return Fail(Errorf("Failed to create '%s': %w", dir, st.error()));
  }

  const std::string path = morvath::common::config::JoinPath({dir, kAuthorizedKeysName});
  // A new file is born with the protected list: no moment in which the key
  // sits under rights inherited from the folder.
  auto created = util.Permission->CreateAdministratorsFile(path, key.Value);
  if (created) return Ok();
  // Only the already-exists code falls through to rewriting the file; any other creation error
  // fails the step.
  if (!created.error().HasCode(kFileExists)) return Fail(created.error());

  // An existing file gets the protected list before the new key goes in.
  if (auto st = util.Permission->GrantAdministratorsFullAccess(path); !st)
    return Fail(Errorf("Failed to grant administrators permission to '%s': %w", path, st.error()));
  // Truncation drops the old content, so the file holds exactly the current metadata key.
  auto file = files.OpenFile(path, types::kReadWrite | types::kCreate | types::kTruncate, 0666);
  if (!file) return Fail(file.error());
  if (auto written = files.WriteString(*file, key.Value); !written) {
    (void)files.Close(*file);  // the write error is the one to report
    return Fail(written.error());
  }
  return files.Close(*file);
}

Result<TaskStatus> OpenSsh::Execute(Util& util, const TaskStatus&, const Stage&) {
  types::Logger& log = *util.Logger;
  log.Info("Start setting OpenSsh");
  const std::string name(kCapabilityName);
  // The skip branch needs a check that succeeded and found the capability; a failed check reaches
  // the else branch and returns its error before any add.
  auto installed = IsCapabilityInstalled(name, util);
  if (installed && *installed) {
    log.Infof("%v already installed. Skipping installation", name);
  } else {
    if (!installed) return Fail(installed.error());
    log.Infof("Adding windows capability: %v", name);
    if (auto st = AddWindowsCapability(name, util); !st) return Fail(st.error());
  }
  // The firewall rule and key file are redone on every run, installed or not.
  if (auto st = addSshFirewallRule(util); !st) return Fail(st.error());
  if (auto st = createAdministratorAuthorizedKeyFile(util); !st) return Fail(st.error());

  const std::string service(kSshService);
  log.Infof("Setting %v service to auto start", service);
  if (auto st = util.Svc->UpdateService(service, morvath::sys::svcmgr::StartAutomatic); !st) return Fail(st.error());
  // A status that cannot be read counts as stopped.
  auto status = util.Svc->GetServiceStatus(service);
  // Starting is skipped only for a service already running; any other state triggers StartService.
  if (status.Current == morvath::sys::svcmgr::Running) {
    log.Infof("%v is running now", service);
  } else {
    log.Infof("Starting %v service", service);
    if (auto st = util.Svc->StartService(service); !st) return Fail(st.error());
  }
  log.Info("Setting OpenSsh successfully");
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::openssh
