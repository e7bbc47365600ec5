/*
 * Tests getAgentConfigInDesiredFormat and the get-agent-config command against a fake file system
 * that holds the agent config at its standard path. An empty format must return the file byte for
 * byte. "json" and "yaml" re-render the parsed config, and the case of the format name does not
 * matter. Any other name fails with a fixed message. A file that cannot be read or parsed fails in
 * every format, the raw one included. The command test also checks the help texts, that the output
 * goes to standard output with a line feed, that the log files are opened once, and that a refused
 * format ends the process with code 1.
 */
#include "Agent/cli/getagentconfig/getagentconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Common/process/stop.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::cli::getagentconfig {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The raw input keeps a comment line and an unquoted version number. The first case expects
// exactly this text back, which shows that an empty format prints the file without re-rendering
// it.
constexpr const char* kConfig =
    "# the operator's notes\n"
    "version: 1.0\n"
    "config:\n"
    "  - stage: boot\n"
    "    tasks:\n"
    "      - task: setHostName\n"
    "        inputs:\n"
    "          hostName: talvern-01\n"
    "          reboot: true\n";

constexpr const char* kJson = R"({
    "version": "1.0",
    "config": [
        {
            "stage": "boot",
            "tasks": [
                {
                    "task": "setHostName",
                    "inputs": {
                        "hostName": "talvern-01",
                        "reboot": true
                    }
                }
            ]
        }
    ]
})";

// The re-rendered YAML drops the comment line and writes the version as the quoted string "1.0",
// so it differs from kConfig even though both hold the same config.
constexpr const char* kYaml =
    "version: \"1.0\"\n"
    "config:\n"
    "  - stage: boot\n"
    "    tasks:\n"
    "      - task: setHostName\n"
    "        inputs:\n"
    "          hostName: talvern-01\n"
    "          reboot: true\n";

class GetAgentConfigTest : public ::testing::Test {
 protected:
  const std::string& ConfigPath() const { return morvath::common::config::Paths().AgentConfigPath; }
  testing::FakeUtil f_;
};

TEST_F(GetAgentConfigTest, Formats) {
  f_.file->AddFile(ConfigPath(), kConfig);
  struct Case {
    std::string format;
    std::string text;
  };
  // "JSON" and "Yaml" expect the same text as their lower-case forms, so format names are matched
  // without regard to case.
  for (const Case& c : {Case{"", kConfig}, Case{"json", kJson}, Case{"JSON", kJson}, Case{"Yaml", kYaml}}) {
    SCOPED_TRACE(c.format);
    auto text = getAgentConfigInDesiredFormat(*f_.file, c.format);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.text);
  }
  // "yml" is refused, so only the full name "yaml" is accepted. The loop variable is a std::string
  // so that the expected message can be built with + on the next lines.
  for (const std::string format : {"xml", "XML", "yml"}) {
    auto text = getAgentConfigInDesiredFormat(*f_.file, format);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(),
              "Supported formats include 'json' and 'yaml'. Format '" + format + "' isn't supported.");
  }
}

TEST_F(GetAgentConfigTest, AFileThatDoesNotParseIsNeverPrinted) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string prefix;
  };
  // Only the start of each message is compared, so the text that the reader or parser appends
  // after it, such as the fake's read error for "missing", does not matter.
  for (const Case& c : {Case{"missing", std::nullopt, "Error occurred while reading 'agent-config.yml':  "},
                        Case{"blank", "# nothing\n",
                             "Failed to parse the config file: Failed to parse configuration because it was blank."},
                        Case{"wrong version", "version: 2.0\n",
                             "Failed to parse the config file: Unrecognized configuration version: '2.0'. "
                             "Supported version is '1.0'."},
                        Case{"syntax", "version: [1.0\n", "Failed to parse the config file: "}}) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so the "missing" case really has no file, unlike the fixture's f_.
    testing::FakeUtil f;
    if (c.content) f.file->AddFile(ConfigPath(), *c.content);
    // "xml" expects the read or parse error too, so the file is read and parsed before the format
    // name is checked.
    for (const std::string format : {"", "json", "yaml", "xml"}) {
      auto text = getAgentConfigInDesiredFormat(*f.file, format);
      ASSERT_FALSE(text);
      EXPECT_THAT(text.error().Message(), StartsWith(c.prefix));
    }
  }
}

TEST_F(GetAgentConfigTest, CommandOpensTheLogFilesPrintsWithALineFeedAndExitsOneOnError) {
  f_.file->AddFile(ConfigPath(), kConfig);
  auto cmd = ConstructCommand(f_.util);
  EXPECT_EQ(cmd->Short, "Print agent-config.yml content in selected format");
  EXPECT_EQ(cmd->Long,
            "Print agent-config.yml in selected format. If no format is specified, agent-config.yml is printed as "
            "is. E.g \n\tmorvath get-agent-config --format=json");
  EXPECT_THAT(cmd->UsageText(), HasSubstr("-f, --format string   Output format of agent-config file: json, yaml"));

  std::ostringstream out, err;
  ::testing::internal::CaptureStdout();
  // The command writes to the process's standard output, not to `out`, which is why the test
  // captures stdout around the call.
  ASSERT_TRUE(cmd->Execute({"--format", "json"}, out, err));
  // The printed JSON is followed by one line feed that getAgentConfigInDesiredFormat itself does
  // not add.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kJson) + "\n");
  // Executing the command opens the log files exactly once.
  EXPECT_EQ(f_.logger->InitializeCalls(), 1);

  // The hooks turn the process exit into a thrown ProcessStopped carrying the code, so the test
  // survives the failing run and can check that the code is 1.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  auto refused = ConstructCommand(f_.util);
  try {
    (void)refused->Execute({"-f", "xml"}, out, err);
    ADD_FAILURE() << "went on";
  } catch (const morvath::common::process::ProcessStopped& stop) {
    EXPECT_EQ(stop.code, 1);
  }
  // The refusal is recorded in the log as an error entry with the same text that
  // getAgentConfigInDesiredFormat returns.
  EXPECT_TRUE(f_.logger->Contains(types::LogKind::kError,
                                  "Supported formats include 'json' and 'yaml'. Format 'xml' isn't supported."))
      << f_.logger->Dump();
}

}  // namespace
}  // namespace morvath::agent::cli::getagentconfig
