/*
 * Tests the framework on a small tree: a root whose pre-run hook can refuse, collect-logs with
 * text, slice and bool flags, a hidden internal group holding randomize-password, and version with
 * its own no-op hook. randomize-password has a required flag and accepts at most one argument.
 * Each case builds a fresh Tree, so flag values and the trace start clean. Hooks and actions
 * append to trace, so a test can see what ran and in what order. Run returns the status together
 * with both captured streams.
 */
#include "Agent/cli/framework/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace morvath::agent::cli::framework {
namespace {

// A small tree shaped like the agent's: a guarded root, a group with a
// subcommand, and a command that carries its own no-op hook.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("morvath");
  std::vector<std::string> trace;
  // When set, the root hook fails. This checks that a refusal stops RunE and that a nearer hook
  // shadows the root's.
  bool refuse = false;
  // These alias the flags' values and are read after Run to see the parsed results.
  std::shared_ptr<const std::string> output, username;
  std::shared_ptr<const bool> block, persistent;
  std::shared_ptr<const std::vector<std::string>> tags;
  std::vector<std::string> gotArgs;

  Tree() {
    root->Short = "Morvath command line tool";
    root->PersistentPreRunE = [this](Command& c, const ArgList&) -> Status {
      // Records the name of the command the hook receives, which is the selected one, not the
      // root.
      trace.push_back("check:" + c.Name());
      if (refuse) return Fail(Error("You must have administrative permissions to run this command."));
      return Ok();
    };
    root->RunE = [this](Command&, const ArgList&) -> Status {
      trace.push_back("help");
      return Ok();
    };
    auto logs = std::make_unique<Command>("collect-logs");
    logs->Short = "Collect log files for Morvath";
    output = logs->StringP("output", "o", "", "Path to output zipped log files");
    tags = logs->StringSliceP("tags", "t", {}, "tags");
    block = logs->BoolP("block", "b", false, "block");
    logs->RunE = [this](Command&, const ArgList& a) -> Status {
      trace.push_back("collect-logs");
      gotArgs = a;
      return Ok();
    };
    root->AddCommand(std::move(logs));

    auto internal = std::make_unique<Command>("internal");
    internal->Short = "Tools used by Morvath internals.";
    internal->Hidden = true;
    auto randomize = std::make_unique<Command>("randomize-password");
    randomize->Short = "Randomize the password of the given user.";
    randomize->Args = MaximumNArgs(1);
    username = randomize->StringP("username", "u", "", "Randomize the password for the user with this username");
    // MarkFlagRequired returns a Status, and a true status means the flag was found.
    EXPECT_TRUE(randomize->MarkFlagRequired("username"));
    randomize->RunE = [this](Command&, const ArgList&) -> Status {
      trace.push_back("randomize:" + *username);
      return Ok();
    };
    internal->AddCommand(std::move(randomize));
    root->AddCommand(std::move(internal));

    auto version = std::make_unique<Command>("version");
    version->Short = "Get executable version";
    // Because this hook is nearer, the root's refusing hook is never reached for version.
    version->PersistentPreRunE = [](Command&, const ArgList&) -> Status { return Ok(); };
    version->RunE = [this](Command&, const ArgList&) -> Status {
      trace.push_back("version");
      return Ok();
    };
    root->AddCommand(std::move(version));
  }

  struct Outcome {
    Status status;
    std::string out, err;
  };
  Outcome Run(const ArgList& args) {
    // Fresh streams on each call, so output from one Run does not leak into the next on the same
    // tree.
    std::ostringstream out, err;
    Status s = root->Execute(args, out, err);
    return {s, out.str(), err.str()};
  }
};

TEST(Command, SelectsCommandsAndRunsTheNearestPreRunHook) {
  struct Case {
    ArgList args;
    bool refuse;
    std::vector<std::string> trace;
    std::string error;  // empty: success
  };
  // An empty trace with an error means parsing or a check failed before any hook ran. {"internal"}
  // runs the root hook and then prints help, since the group has no RunE.
  const Case cases[] = {
      {{}, false, {"check:morvath", "help"}, ""},
      {{}, true, {"check:morvath"}, "You must have administrative permissions to run this command."},
      {{"collect-logs"}, false, {"check:collect-logs", "collect-logs"}, ""},
      {{"version"}, true, {"version"}, ""},
      {{"internal", "randomize-password", "-u", "Administrator"}, false, {"check:randomize-password", "randomize:Administrator"}, ""},
      {{"internal", "randomize-password", "--username=Admin", "a", "b"}, false, {}, "accepts at most 1 arg(s), received 2"},
      {{"internal", "randomize-password"}, false, {}, "required flag(s) \"username\" not set"},
      {{"nope"}, false, {}, "unknown command \"nope\" for \"morvath\""},
      {{"collect-logs", "--bogus"}, false, {}, "unknown flag: --bogus"},
      {{"collect-logs", "-x"}, false, {}, "unknown shorthand flag: 'x' in -x"},
      {{"collect-logs", "--output"}, false, {}, "flag needs an argument: --output"},
      {{"collect-logs", "--block=maybe"}, false, {}, "invalid argument \"maybe\" for \"block\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"collect-logs", "--help"}, true, {}, ""},
      {{"internal"}, false, {"check:internal"}, ""},
      {{"internal", "randomize"}, false, {}, "unknown command \"randomize\" for \"morvath internal\""},
  };
  for (const auto& c : cases) {
    Tree t;
    t.refuse = c.refuse;
    auto got = t.Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(t.trace, c.trace) << label;
    if (c.error.empty()) {
      EXPECT_TRUE(got.status) << label << ": " << got.status.error().Message();
    } else {
      ASSERT_FALSE(got.status) << label;
      EXPECT_EQ(got.status.error().Message(), c.error) << label;
      // Each error must also appear on err after "Error: ", which checks the reporter as well as
      // the returned status.
      EXPECT_NE(got.err.find("Error: " + c.error), std::string::npos) << label;
    }
  }
}

TEST(Command, ParsesFlagForms) {
  Tree t;
  // -bo sets block and takes the next word as output. --tags a,b then -t=c append to the empty
  // default. "pos" and everything after "--" are positional, so -notaflag is never parsed.
  auto got = t.Run({"collect-logs", "-bo", "C:\\out.zip", "--tags", "a,b", "-t=c", "pos", "--", "-notaflag"});
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(*t.output, "C:\\out.zip");
  EXPECT_TRUE(*t.block);
  EXPECT_EQ(*t.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.gotArgs, (ArgList{"pos", "-notaflag"}));

  Tree u;
  // A flag placed before the subcommand is looked up on the root, which has no output flag, so it
  // fails as unknown.
  ASSERT_TRUE(u.Run({"--output", "x", "collect-logs"}).status.error().Message().starts_with("unknown flag"));
  Tree v;
  // Covers a value glued to its shorthand and an explicit false for a bool.
  ASSERT_TRUE(v.Run({"collect-logs", "-oC:\\x.zip", "--block=false"}).status);
  EXPECT_EQ(*v.output, "C:\\x.zip");
  EXPECT_FALSE(*v.block);
}

TEST(Command, HelpAndUsageTexts) {
  Tree t;
  auto root = t.Run({"--help"});
  ASSERT_TRUE(root.status);
  EXPECT_TRUE(t.trace.empty()) << "help runs no hook";
  // Hidden internal is absent, names are padded to 12 characters, and only the built-in help flag
  // is listed.
  EXPECT_EQ(root.out,
            "Morvath command line tool\n\n"
            "Usage:\n  morvath [flags]\n  morvath [command]\n\n"
            "Available Commands:\n"
            "  collect-logs Collect log files for Morvath\n"
            "  version      Get executable version\n\n"
            "Flags:\n  -h, --help   help for morvath\n\n"
            "Use \"morvath [command] --help\" for more information about a command.\n");
  auto unknown = t.Run({"nope"});
  // An unknown command gets the help hint instead of the usage.
  EXPECT_NE(unknown.err.find("Run 'morvath --help' for usage."), std::string::npos);
  auto badFlag = t.Run({"collect-logs", "--bogus"});
  // A bad flag on collect-logs prints that command's usage, not the root's.
  EXPECT_NE(badFlag.err.find("Usage:\n  morvath collect-logs [flags]"), std::string::npos) << badFlag.err;
  EXPECT_NE(badFlag.err.find("  -o, --output string   Path to output zipped log files"), std::string::npos) << badFlag.err;
}

}  // namespace
}  // namespace morvath::agent::cli::framework
