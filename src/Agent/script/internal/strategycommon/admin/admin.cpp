#include "Agent/script/internal/strategycommon/admin/admin.h"

#include <utility>

#include "Agent/script/dependencies/runtime.h"
#include "Agent/script/internal/strategycommon/strategycommon.h"
#include "Common/config/paths.h"
#include "Common/runner/command_line.h"
#include "Common/secret/secret.h"
#include "Dependencies/admin/credentials.h"
#include "Sys/runasuser/runasuser.h"
#include "Types/format.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::script::internal::strategycommon::admin {

namespace {

// The interpreter's escape character goes before each of these.
constexpr std::string_view kCmdSpecial = "^&|<>()\"!";

// `s` enclosed in double quotes by the Windows argument rule: a quote
// becomes \" and the backslashes before a quote or the closing quote are
// doubled.
void AppendArgPiece(std::string& out, std::string_view s) {
  out += '"';
  size_t backslashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

// Releases the logon environment of a started process when it goes out of
// scope, unless Release did already.
class StartedEnvironment {
 public:
  StartedEnvironment(morvath::sys::runasuser::Manager& manager, types::Logger& logger, morvath::sys::runasuser::Environment env)
      : manager_(manager), logger_(logger), env_(std::move(env)) {}
  ~StartedEnvironment() { Release(); }
  StartedEnvironment(const StartedEnvironment&) = delete;
  StartedEnvironment& operator=(const StartedEnvironment&) = delete;

  void Release() {
    if (released_) return;
    released_ = true;
    if (auto st = manager_.CleanUpEnvironment(env_); !st) {
      logger_.Errorf("%v: %v", "failed to clean up environment", st.error());
    }
  }

 private:
  morvath::sys::runasuser::Manager& manager_;
  types::Logger& logger_;
  morvath::sys::runasuser::Environment env_;
  bool released_ = false;
};

// The administrator's name and password; the password copy is wiped when
// it goes out of scope.
struct AdminLogon {
  std::pair<std::string, std::string> names;
  ~AdminLogon() { ::morvath::common::secret::Wipe(names.second); }
};

}  // namespace

::morvath::Result<std::string> QuoteArgForCmd(std::string_view arg) {
  if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail(Errorf("the argument %q cannot be passed to the command interpreter: it holds a line break or NUL",
                       arg));
  }
  std::string quoted;
  size_t start = 0;
  for (;;) {
    const size_t percent = arg.find('%', start);
    AppendArgPiece(quoted, arg.substr(start, percent == std::string_view::npos ? percent : percent - start));
    if (percent == std::string_view::npos) break;
    quoted += '%';
    start = percent + 1;
  }
  std::string escaped;
  escaped.reserve(quoted.size() * 2);
  for (char c : quoted) {
    if (kCmdSpecial.find(c) != std::string_view::npos) escaped += '^';
    escaped += c;
  }
  return escaped;
}

::morvath::Result<std::string> GetCmd(const std::string& command, const std::string& outputPath,
                                      const std::string& errorPath) {
  using morvath::common::runner::QuotePathForCmd;
  auto interpreter = QuotePathForCmd(morvath::common::config::Paths().CmdExe);
  if (!interpreter) return interpreter;
  auto output = QuotePathForCmd(outputPath);
  if (!output) return output;
  auto error = QuotePathForCmd(errorPath);
  if (!error) return error;
  return *interpreter + " /V:OFF /S /C \"" + command + " 1> " + *output + " 2> " + *error + "\"";
}

internal::Result Run(morvath::agent::script::dependencies::Runtime& runtime, const CommandBuilder& builder, bool detach,
                     const std::string& scriptPath, const std::vector<std::string>& arguments,
                     const types::FileHandle& outputFile, const types::FileHandle& errorFile, bool releaseFiles) {
  types::Logger& logger = runtime.Logger;
  auto commandLine =
      builder(detach, scriptPath, arguments, runtime.File.Name(outputFile), runtime.File.Name(errorFile));

  if (auto st = runtime.File.Close(errorFile); !st) logger.Errorf("%v: %v", "failed to close error file", st.error());
  if (auto st = runtime.File.Close(outputFile); !st) logger.Errorf("%v: %v", "failed to close output file", st.error());

  internal::Result result;
  if (!commandLine) {
    result.Err = Errorf("failed to run script as admin: %w", commandLine.error());
    return result;
  }

  const AdminLogon logon{runtime.AdminCreds.Get()};
  const std::string& userName = logon.names.first;
  morvath::sys::runasuser::RunResult started = runtime.RunAs.RunCommandAsUser(userName, logon.names.second, *commandLine);
  if (started.Err) {
    result.Err = Errorf("failed to run script as admin: %w",
                        Errorf("failed to run command as user '%v': %w", userName, *started.Err));
    return result;
  }
  StartedEnvironment environment(runtime.RunAs, logger, std::move(started.Env));

  if (detach) {
    logger.Infof("Script is currently executing. To end it kill the process with id: %v", started.Pid);
    // The process has its own copy of the environment block, and unloading
    // the profile does not take the hive away from a process that still
    // uses it: nothing of the start is left open here.
    environment.Release();
    return result;
  }

  const bool released =
      releaseFiles &&
      ReleaseFilesBeforeScript(
          runtime,
          "Failed to release files prior to executeScript task running as the admin user. This may cause the task to "
          "fail if it runs an 'Morvath.exe reset' or 'Morvath.exe sysprep' command. Error was: %v");

  // A process that cannot be opened is not waited for: the run fails with
  // the reason, since nothing tells how the script ended.
  auto process = runtime.Runner.FindProcess(started.Pid);
  if (!process) {
    const std::string step = Sprintf("failed to find process with id '%v'", started.Pid);
    logger.Errorf("%v: %v", step, process.error());
    result.Err = Errorf("%s: %w", step, process.error());
  } else if (auto state = runtime.Runner.WaitForProcessTermination(*process); !state) {
    logger.Errorf("%v: %v", "failed to wait for process termination", state.error());
    result.Err = Errorf("failed to wait for process termination: %w", state.error());
  } else {
    result.ExitCode = state->ExitCode;
    result.IsSuccessful = state->ExitCode == 0;
  }

  environment.Release();
  if (released) {
    RestoreFilesAfterScript(
        runtime,
        "Failed to disable logging to telemetry file after the 'executeScript' task ran as the admin user. Error was: ",
        "Failed to reconnect files after the executeScript task ran as the admin user. Error was: %v");
  }
  return result;
}

}  // namespace morvath::agent::script::internal::strategycommon::admin
