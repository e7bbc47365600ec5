// Starting a program as another local user, with that user's profile and
// environment, and releasing them once the program has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Types/error.h"
#include "Types/owned_handle.h"

namespace morvath::sys::runasuser {

// A system handle (HANDLE, HKEY, environment block), opaque here, as a call
// borrows it from its owner.
using Handle = types::OwnedHandle::Value;

// The system's profile-information record (PROFILEINFOW); texts absent when
// not set. Profile is filled by the system when the profile is loaded, and
// unloading it needs the logon token that loaded it.
struct ProfileInfo {
  uint32_t Size = 0;
  uint32_t Flags = 0;
  std::optional<std::string> UserName;
  std::optional<std::string> ProfilePath;
  std::optional<std::string> DefaultPath;
  std::optional<std::string> ServerName;
  std::optional<std::string> PolicyPath;
  types::OwnedHandle Profile;
};

// What a started process leaves to release (CleanUpEnvironment). Each part
// is released when the record goes, if not before: the fields are declared
// in the reverse of the release order (the token, which unloading the
// profile needs, goes last).
struct Environment {
  types::OwnedHandle Token;  // the logon token
  // The started process's handle: held until clean-up so that its identifier
  // stays valid, and its exit code readable, for a caller that opens the
  // process later (even after it has ended).
  types::OwnedHandle Process;
  ProfileInfo Profile;
  types::OwnedHandle EnvInfo;  // the environment block
};

struct RunResult {
  int Pid = 0;
  Environment Env;
  MaybeError Err;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Destroys the environment block, unloads the profile and closes the token
  // and the process handle. Every step is tried; the first failure is
  // returned. The record holds nothing afterwards, so a second clean-up has
  // nothing to do.
  virtual Status CleanUpEnvironment(Environment& env) = 0;
  // Logs the local user on (batch logon), loads the profile, builds the
  // user's own environment and starts the command line in a new console.
  // The command line must begin with the program's full path, in double
  // quotes when it holds blanks: that path is passed as the application
  // name, so the system never guesses the program from a line with blanks.
  // On failure nothing is left open: Pid 0, an empty Environment, the error.
  // The password is never logged and its UTF-16 copy is wiped after use.
  virtual RunResult RunCommandAsUser(const std::string& userName, const std::string& password,
                                     const std::string& commandLine) = 0;
};

// The program a command line starts: the text inside a leading pair of
// double quotes, or else the text up to the first blank or tab. An empty
// line, an empty program or a missing closing quote is refused.
Result<std::string> ProgramOfCommandLine(std::string_view commandLine);

// ---------------------------------------------------------------- the seam
// Production: NewSystemLogonApi() (Win32 on Windows; elsewhere every call
// fails). Tests use a recording fake: under Wine logons accept anything.

inline constexpr uint32_t kLogonBatch = 4;
inline constexpr uint32_t kLogonProviderDefault = 0;
// A new console, normal priority, a Unicode environment block.
inline constexpr uint32_t kCreationFlags = 0x430;
// The size of the system's profile-information record.
inline constexpr uint32_t kProfileInfoSize = 56;

// Everything it hands out is owned, and released by the system's matching
// call (CloseHandle, UnloadUserProfile, DestroyEnvironmentBlock) when its
// owner closes it or goes.
class LogonApi {
 public:
  virtual ~LogonApi() = default;
  // LogonUserW(user, ".", password, kLogonBatch, kLogonProviderDefault);
  // absent texts are passed as null.
  virtual Result<types::OwnedHandle> LogonUser(const std::optional<std::u16string>& userName,
                                               const std::optional<std::u16string>& password) = 0;
  // LoadUserProfileW; fills profile.Profile, which unloads with `token`.
  virtual Status LoadUserProfile(Handle token, ProfileInfo& profile) = 0;
  // CreateEnvironmentBlock without the caller's own variables.
  virtual Result<types::OwnedHandle> CreateEnvironmentBlock(Handle token) = 0;
  struct Started {
    uint32_t Pid = 0;
    types::OwnedHandle Process;
    types::OwnedHandle Thread;
  };
  // CreateProcessAsUserW(token, application, commandLine, no security
  // attributes, no inheritance, kCreationFlags, environment, no working
  // folder, default start-up information).
  virtual Result<Started> CreateProcessAsUser(Handle token, const std::u16string& application,
                                              const std::u16string& commandLine, Handle environment) = 0;
};

std::shared_ptr<LogonApi> NewSystemLogonApi();

class Management : public Manager {
 public:
  Management();
  explicit Management(std::shared_ptr<LogonApi> api);

  Status CleanUpEnvironment(Environment& env) override;
  RunResult RunCommandAsUser(const std::string& userName, const std::string& password,
                             const std::string& commandLine) override;

 private:
  std::shared_ptr<LogonApi> api_;
};

}  // namespace morvath::sys::runasuser
