// The agent's command-line framework: commands with use names and help texts,
// persistent pre-run hooks (the nearest one from the selected command up to
// the root runs), run actions, child commands, flag parsing, argument-count
// checks, generated help and usage.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Types/error.h"

namespace morvath::agent::cli::framework {

class Command;
using ArgList = std::vector<std::string>;
using RunFn = std::function<Status(Command& cmd, const ArgList& args)>;
using ArgsCheck = std::function<Status(Command& cmd, const ArgList& args)>;

// Refuses more than n positional arguments.
ArgsCheck MaximumNArgs(int n);

struct Flag {
  enum class Type { kBool, kString, kStringSlice };
  std::string name;
  std::string shorthand;
  std::string usage;
  Type type = Type::kBool;
  bool hidden = false;
  bool required = false;
  bool changed = false;
  // Current values (the default until parsed).
  bool boolValue = false;
  std::string stringValue{};
  std::vector<std::string> sliceValue{};
  std::string defaultText{};
};

class Command {
 public:
  explicit Command(std::string use) : use_(std::move(use)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The first word of the use line is the command's name.
  std::string Name() const;
  const std::string& Use() const { return use_; }
  std::string Short;
  std::string Long;
  bool Hidden = false;
  // The process's exit code when this command was selected and the tree
  // returned an error (refused pre-run hook, bad flag, too many arguments):
  // Execute's error carries it as its exit code. Never 0: a failure is
  // never reported as success.
  int ErrorExitCode = 1;
  std::optional<RunFn> PersistentPreRunE;
  std::optional<RunFn> RunE;
  ArgsCheck Args;

  // Flags of this command; the returned values live as long as the command.
  std::shared_ptr<const bool> BoolP(const std::string& name, const std::string& shorthand, bool def,
                                    const std::string& usage);
  std::shared_ptr<const std::string> StringP(const std::string& name, const std::string& shorthand,
                                             const std::string& def, const std::string& usage);
  std::shared_ptr<const std::vector<std::string>> StringSliceP(const std::string& name, const std::string& shorthand,
                                                               const std::vector<std::string>& def,
                                                               const std::string& usage);
  Status MarkFlagRequired(const std::string& name);
  Status MarkFlagHidden(const std::string& name);
  // Whether the flag was given on the command line.
  bool Changed(const std::string& name) const;

  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  // "morvath internal randomize-password"
  std::string CommandPath() const;

  // Parses the arguments (without the program name), selects the command, runs
  // the nearest persistent pre-run hook and the run action. Errors are reported
  // ("Error: ..." and the usage) on `err` and returned with the selected
  // command's ErrorExitCode as their exit code.
  Status Execute(const ArgList& args, std::ostream& out, std::ostream& err);

  std::string HelpText() const;
  std::string UsageText() const;

 private:
  Command* FindChild(const std::string& name) const;
  Flag* FindFlag(const std::string& name);
  Flag* FindShorthand(char c);
  Status ParseFlags(const ArgList& args, ArgList& positional, bool& help);
  std::shared_ptr<Flag> AddFlag(Flag f);

  std::string use_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::shared_ptr<Flag>> flags_;
};

// The error of a command name that does not exist (reported with a hint to
// the help instead of the usage).
bool IsUnknownCommand(const Error& err);

}  // namespace morvath::agent::cli::framework
