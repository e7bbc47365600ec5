#include "Sys/runasuser/runasuser.h"

#include "Common/secret/secret.h"
#include "Common/syserror/syserror.h"
#include "Common/text/utf.h"

namespace morvath::sys::runasuser {

namespace {

// ERROR_INVALID_PARAMETER, as the system reports a command line it cannot start.
Error InvalidCommandLine() { return morvath::common::syserror::StandardError(morvath::common::syserror::kErrorInvalidParameter); }

// A text the system is given, or absent when it cannot be passed (a NUL in it).
std::optional<std::u16string> ToSystemText(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return morvath::common::text::Utf8ToUtf16Lossy(s);
}

}  // namespace

Result<std::string> ProgramOfCommandLine(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return Fail(InvalidCommandLine());
  std::string_view program;
  if (!line.empty() && line.front() == '"') {
    const size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return Fail(InvalidCommandLine());
    program = line.substr(1, close - 1);
  } else {
    program = line.substr(0, line.find_first_of(" \t"));
  }
  if (program.empty()) return Fail(InvalidCommandLine());
  return std::string(program);
}

Management::Management() : Management(NewSystemLogonApi()) {}
Management::Management(std::shared_ptr<LogonApi> api) : api_(std::move(api)) {}

Status Management::CleanUpEnvironment(Environment& env) {
  MaybeError first;
  auto keep = [&](Status s) {
    if (!s && !first) first = s.error();
  };
  keep(env.EnvInfo.Close());
  keep(env.Profile.Profile.Close());
  keep(env.Process.Close());
  keep(env.Token.Close());
  if (first) return Fail(*first);
  return Ok();
}

RunResult Management::RunCommandAsUser(const std::string& userName, const std::string& password,
                                       const std::string& commandLine) {
  // The program is named explicitly, so that a path with blanks can never
  // start another program found at a prefix of it.
  auto program = ProgramOfCommandLine(commandLine);
  if (!program) return {0, {}, program.error()};

  Environment env;
  // Releases whatever was opened when a later step fails.
  auto failWith = [&](const Error& err) -> RunResult {
    (void)CleanUpEnvironment(env);  // the step that failed is the error to report
    return {0, {}, err};
  };

  const std::optional<std::u16string> wUser = ToSystemText(userName);
  std::optional<std::u16string> wPassword = ToSystemText(password);
  auto token = api_->LogonUser(wUser, wPassword);
  if (wPassword) morvath::common::secret::Wipe(*wPassword);
  if (!token) return failWith(token.error());
  env.Token = std::move(*token);

  env.Profile.Size = kProfileInfoSize;
  env.Profile.Flags = 0;
  if (wUser) env.Profile.UserName = userName;
  if (auto loaded = api_->LoadUserProfile(env.Token.get(), env.Profile); !loaded) return failWith(loaded.error());

  auto block = api_->CreateEnvironmentBlock(env.Token.get());
  if (!block) return failWith(block.error());
  env.EnvInfo = std::move(*block);

  auto started = api_->CreateProcessAsUser(env.Token.get(), morvath::common::text::Utf8ToUtf16Lossy(*program),
                                           morvath::common::text::Utf8ToUtf16Lossy(commandLine), env.EnvInfo.get());
  if (!started) return failWith(started.error());
  (void)started->Thread.Close();  // only the process is waited for; its thread handle is of no further use
  env.Process = std::move(started->Process);
  return {static_cast<int>(started->Pid), std::move(env), std::nullopt};
}

}  // namespace morvath::sys::runasuser
