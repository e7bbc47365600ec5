/*
 * Tests for the configuration loader and its in-place editor. WriteBack chains three steps:
 * ParseDocument reads text into a DocumentSchema, ParseStageToTask checks each stage's task names,
 * and MarshalYaml prints the result, so a case compares one text with another.
 * UpdateConfigFileTest runs UpdateConfigFile against a fake file system at the configured
 * agent-config path and checks the file's bytes after each call. InForm and Decoded put every case
 * through each encoding and line-break form the reader takes. The secret tests check two outcomes:
 * a scrubbed password leaves no spelling of itself in the raw or decoded bytes, or nothing is
 * written at all when another task still reads it.
 */
#include "Common/schema/schema.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/fs/path_error.h"
#include "Common/syserror/syserror.h"
#include "Common/text/utf.h"
#include "Common/json/json.h"
#include "Common/serialize/serialize.h"
#include "Types/format.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/test_paths.h"
#include "Types/format.h"

namespace morvath::common::schema {
namespace {

using ::testing::HasSubstr;

// Already in the writer's layout: two-space indents, a quoted version, input keys sorted. The tags
// list holds texts that would read as a number, a boolean, null or an empty value if unquoted, so
// a byte-exact round trip proves the writer quotes them back. The last stage has a sequence and a
// scalar as inputs.
constexpr std::string_view kFull = R"(version: "1.0"
config:
  - stage: boot
    tasks:
      - task: extendRootPartition
  - stage: preReady
    tasks:
      - task: setAdminAccount
        inputs:
          password:
            type: random
          tags:
            - "1.0"
            - ""
            - "true"
            - "null"
            - plain text
            - "012"
          username: Administrateur
      - task: setWallpaper
        inputs:
          attributes:
            - hostName
            - instanceId
          path: C:\ProgramData\Talvern\wallpaper\Qarn Wallpaper.jpg
          ratio: 0.5
          retries: 3
          strict: false
          unset: null
  - stage: postReady
    tasks:
      - task: startSsm
        inputs: []
      - task: note
        inputs: "über: ein Text"
)";

// Any failure comes back as "error: " plus the message, so a case compares a single string whether
// loading worked or not. ParseStageToTask's task list is thrown away; only its duplicate-name
// error matters here.
std::string WriteBack(std::string_view text) {
  auto doc = ParseDocument(text);
  if (!doc) return "error: " + doc.error().Message();
  for (auto& stage : doc->Configurations) {
    if (auto tasks = ParseStageToTask(stage); !tasks) return "error: " + tasks.error().Message();
  }
  auto yaml = morvath::common::serialize::MarshalYaml(*doc);
  if (!yaml) return "error: " + yaml.error().Message();
  return *yaml;
}

// Reading then writing must reproduce each byte. The version-only text shows that an absent config
// list is omitted on output rather than written as empty.
TEST(AgentConfig, CanonicalDocumentsRoundTrip) {
  for (std::string_view text : {std::string_view("version: \"1.0\"\n"), kFull}) {
    EXPECT_EQ(WriteBack(text), text);
  }
}

TEST(AgentConfig, OtherLayoutsAreRewrittenInTheWritersLayout) {
  // Each case pairs an input with the writer's exact output. The first input shows that comments,
  // unknown keys and null list items (the bare "-") are dropped, flow mappings become blocks, and
  // nested input keys are sorted (a before z, b before y). The UTF-16 input is given with an
  // explicit length of 28 because its embedded NUL bytes would end a plain C string.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      // Unquoted version, comments, unknown keys, flow style, empty items,
      // input keys out of order.
      {"# agent\nversion: 1.0\nunknown: [1, 2]\nconfig:\n-\n- stage: boot\n  extra: x\n  tasks:\n  -\n"
       "  - {task: b, inputs: {z: 1, a: {y: 2, b: 3}}, other: 1}\n",
       "version: \"1.0\"\nconfig:\n  - stage: boot\n    tasks:\n      - task: b\n        inputs:\n"
       "          a:\n            b: 3\n            y: 2\n          z: 1\n"},
      // Only the first document of a stream counts, even when a later one is broken.
      {"version: '1.0'\n---\nversion: 2\n---\n[unclosed\n", "version: \"1.0\"\n"},
      // UTF-16 with a byte-order mark, as Notepad saves it.
      {std::string_view("\xFF\xFEv\0e\0r\0s\0i\0o\0n\0:\0 \0\x31\0.\0\x30\0\n\0", 28), "version: \"1.0\"\n"},
      // A stage without tasks and a task without inputs keep only what they have.
      {"version: 1.0\nconfig:\n  - stage: boot\n    tasks: []\n  - tasks:\n      - task: x\n        inputs: ~\n",
       "version: \"1.0\"\nconfig:\n  - stage: boot\n  - tasks:\n      - task: x\n"},
  };
  // The input is streamed after a failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(WriteBack(c.in), c.out) << c.in;
}

// What the loader ignores is still read: the keys it passes over at every
// level and where the entries stand, so that they can be shown.
TEST(AgentConfig, IgnoredKeysAndEntriesKeepTheirPlaces) {
  // Places are 1-based. A block entry stands at its first key: "stage" after "  - " is column 5. A
  // flow entry stands at its brace: in "    tasks: [{task: writeFile}]" the "{" is column 13. The
  // misspelled "input" and the stage's "after" are kept as unread keys of their own entry.
  auto doc = ParseDocument(
      "version: 1.0\n"
      "configs: []\n"
      "config:\n"
      "  - stage: boot\n"
      "    tasks:\n"
      "      - task: setHostName\n"
      "        input: {}\n"
      "    after: now\n"
      "  - stage: postReady\n"
      "    tasks: [{task: writeFile}]\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  // Formats each key as key@line:column so a whole vector compares against one list of strings.
  auto places = [](const std::vector<morvath::common::yaml::UnreadKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(Sprintf("%s@%d:%d", k.Key, k.Line, k.Column));
    return out;
  };
  EXPECT_EQ(places(doc->UnreadKeys), (std::vector<std::string>{"configs@2:1"}));
  ASSERT_EQ(doc->Configurations.size(), 2u);
  const auto& boot = doc->Configurations[0];
  EXPECT_EQ(Sprintf("%d:%d", boot.Line, boot.Column), "4:5");
  EXPECT_EQ(places(boot.UnreadKeys), (std::vector<std::string>{"after@8:5"}));
  ASSERT_EQ(boot.Tasks.size(), 1u);
  EXPECT_EQ(Sprintf("%d:%d", boot.Tasks[0].Line, boot.Tasks[0].Column), "6:9");
  EXPECT_EQ(places(boot.Tasks[0].UnreadKeys), (std::vector<std::string>{"input@7:9"}));
  const auto& post = doc->Configurations[1];
  EXPECT_EQ(Sprintf("%d:%d", post.Line, post.Column), "9:5");
  EXPECT_TRUE(post.UnreadKeys.empty());
  ASSERT_EQ(post.Tasks.size(), 1u);
  EXPECT_EQ(Sprintf("%d:%d", post.Tasks[0].Line, post.Tasks[0].Column), "10:13");
}

// What only validate and the boot's warnings need: where names stand, the
// suggestion for a key written wrong, merge keys and the documents after the
// first, all kept even when the version is refused.
TEST(AgentConfig, WhatAReaderPassesOverIsKeptAsRead) {
  // The asRead out-parameter. It is filled even though the version is refused below.
  DocumentSchema read;
  // "Version" with a capital is not "version", so the version reads as empty and the error stands
  // at the top mapping (1:1). "<<" is a merge key that the reader keeps as an ordinary key, and
  // the text after "---" is a later document.
  auto doc = ParseDocument(
      "Version: 1.0\n"
      "common: &common {runAs: admin}\n"
      "config:\n"
      "  - stage:   boot\n"
      "    tasks:\n"
      "      - task: executeScript\n"
      "        inputs:\n"
      "          - <<: *common\n"
      "            content: x\n"
      "      - tasks: setHostName\n"
      "---\n"
      "config: []\n",
      "cfg.yml", &read);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "Unrecognized configuration version: ''. Supported version is '1.0'. (line 1, column 1)");
  ASSERT_EQ(read.UnreadKeys.size(), 1u);
  EXPECT_EQ(read.UnreadKeys[0].Key, "Version");
  EXPECT_EQ(read.UnreadKeys[0].Suggestion, "version");
  ASSERT_EQ(read.Configurations.size(), 1u);
  const auto& stage = read.Configurations[0];
  // The name place is the scalar's own: in "  - stage:   boot" the extra spaces put "boot" at
  // column 14, not right after the colon.
  EXPECT_EQ(Sprintf("%d:%d", stage.NameLine, stage.NameColumn), "4:14");
  ASSERT_EQ(stage.Tasks.size(), 2u);
  EXPECT_EQ(Sprintf("%d:%d", stage.Tasks[0].NameLine, stage.Tasks[0].NameColumn), "6:15");
  // An entry without its name is placed at the entry.
  EXPECT_EQ(Sprintf("%d:%d", stage.Tasks[1].NameLine, stage.Tasks[1].NameColumn), "10:9");
  ASSERT_EQ(stage.Tasks[1].UnreadKeys.size(), 1u);
  EXPECT_EQ(stage.Tasks[1].UnreadKeys[0].Suggestion, "task");
  ASSERT_EQ(read.MergeKeys.size(), 1u);
  EXPECT_EQ(Sprintf("%s@%d:%d", read.MergeKeys[0].Key, read.MergeKeys[0].Line, read.MergeKeys[0].Column), "<<@8:13");
  ASSERT_EQ(read.LaterDocuments.size(), 1u);
  // The "---" that opens the second document stands at 11:1.
  EXPECT_EQ(Sprintf("%d:%d", read.LaterDocuments[0].line, read.LaterDocuments[0].column), "11:1");

  // Without asRead, nothing is looked for beyond the first document.
  auto plain = ParseDocument("version: 1.0\n---\nconfig: []\n");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->LaterDocuments.empty());
}

// Empty text, whitespace, comments only, a bare null and a bare "---" all give the blank message.
// "{}" is not blank; it is refused only because it lacks a version.
TEST(AgentConfig, InvalidDocumentsGiveTheirMessages) {
  const std::string blank = "Failed to parse configuration because it was blank.";
  // Named with the place of the version, or of the mapping without one.
  auto version = [](std::string_view v, std::string_view place) {
    return "Unrecognized configuration version: '" + std::string(v) + "'. Supported version is '1.0'. (" +
           std::string(place) + ")";
  };
  // The quoted scalar alone is kMaxDocumentBytes long, so the whole text is over the limit that
  // the message names.
  std::string huge = "version: 1.0\nx: \"" + std::string(morvath::common::yaml::kMaxDocumentBytes, 'a') + "\"\n";
  // 300 nested flow brackets, more than the 256 levels the reader allows.
  std::string deep = "version: 1.0\nconfig:\n- tasks:\n  - inputs: " + std::string(300, '[') + std::string(300, ']') + "\n";
  // Each of the anchors b to h lists ten aliases of the anchor before it. a holds 10 scalars, b
  // holds 100, and so on, so h would expand to 10^8 scalars from a few hundred bytes of text. The
  // reader must stop on its alias-expansion count.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // c runs from 'b' to 'h', and prev names the anchor one letter before. The first alias has no ",
  // " in front of it.
  for (char c = 'b'; c <= 'h'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  struct Case {
    std::string in;
    // A leading "~" marks a part of the message to look for; otherwise the whole message must
    // match.
    std::string message;  // the whole message, or a part of it after "~"
  } cases[] = {
      {"", blank},
      {"  \n\n", blank},
      {"# nothing\n# here\n", blank},
      {"null\n", blank},
      {"---\n", blank},
      {"{}", version("", "line 1, column 1")},
      {"version: 1\n", version("1", "line 1, column 10")},
      {"version: 1.00\n", version("1.00", "line 1, column 10")},
      {"version: \"1.00\"\n", version("1.00", "line 1, column 10")},
      {"version: 2.0\nconfig: []\n", version("2.0", "line 1, column 10")},
      {"# the key written wrong\nVersion: 1.0\n", version("", "line 2, column 1")},
      {"version:\nconfig: []\n", version("", "line 1, column 1")},
      {"version: [1.0]\n", "~yaml: cfg.yml: line 1, column 10: \"version\" must be a text, not a sequence"},
      {"just text\n", "~the configuration must be a mapping, not a scalar"},
      {"version: 1.0\nconfig: boot\n", "~line 2, column 9: \"config\" must be a list, not a scalar"},
      {"version: 1.0\nconfig:\n  - boot\n", "~line 3, column 5: a stage entry must be a mapping"},
      {"version: 1.0\nconfig:\n  - stage: boot\n    tasks: {task: a}\n", "~\"tasks\" must be a list, not a mapping"},
      {"version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: {a: 1}\n", "~\"task\" must be a text"},
      {"version: 1.0\nconfig: [\n", "~yaml: cfg.yml: line "},
      {"version: 1.0\n  bad indent: x\n", "~yaml: cfg.yml: line 2"},
      {"version: 1.0\nversion: 1.0\n", "~line 2, column 1: mapping key already defined at line 1"},
      // A quoted value that is never closed would swallow the tasks after it.
      {"version: 1.0\nconfig:\n- stage: preReady\n  tasks:\n  - task: executeScript\n    inputs:\n"
       "      content: \"echo hi\n  - task: setHostName\n    inputs: {name: x}\n",
       "~yaml: cfg.yml: line 7, column 16: the double-quoted scalar that starts here is never closed"},
      // A quoted value that is never closed would swallow the tasks after it.
      {"version: 1.0\nconfig:\n- stage: preReady\n  tasks:\n  - task: executeScript\n    inputs:\n"
       "      content: \"echo hi\n  - task: setHostName\n    inputs: {name: x}\n",
       "~yaml: cfg.yml: line 7, column 16: the double-quoted scalar that starts here is never closed"},
      {"version: 1.0\nconfig:\n- stage: \xFF\n", "~yaml: cfg.yml: line 3, column 1: invalid UTF-8 text"},
      {std::string("\xFF\xFEv\0\x00\xD8", 6), "~invalid UTF-16 text"},
      {"version: 1.0\ninputs: !!int abc\nconfig:\n- tasks:\n  - inputs: !!int abc\n", "~line 5, column 13: cannot read the scalar as !!int"},
      {huge, "~larger than the limit of 16777216 bytes"},
      {deep, "~nesting deeper than 256 levels"},
      {bomb, "~aliases expanded"},
  };
  for (const auto& c : cases) {
    // "cfg.yml" is the source name, so the YAML reader's messages read "yaml: cfg.yml: line ...".
    auto doc = ParseDocument(c.in, "cfg.yml");
    ASSERT_FALSE(doc) << c.in;
    if (c.message.starts_with("~")) {
      EXPECT_THAT(doc.error().Message(), HasSubstr(c.message.substr(1))) << c.in.substr(0, 200);
    } else {
      EXPECT_EQ(doc.error().Message(), c.message) << c.in;
    }
  }
}

// Damaged configurations give a document or an error, never a crash (the
// host build runs this under the sanitizers).
TEST(AgentConfig, DamagedInputNeverCrashes) {
  // A fixed seed makes every run apply the same edits, so a failure repeats.
  std::mt19937 gen(1234);
  // Characters that carry meaning in YAML, plus whitespace and bytes that are not valid UTF-8.
  const std::string noise = "[]{}:-,&*!|>'\"#%@` \n\t\\?\xC3\xFF\0";
  for (int i = 0; i < 3000; ++i) {
    std::string text(kFull);
    // Between 1 and 8 edits per round.
    int edits = 1 + static_cast<int>(gen() % 8);
    for (int e = 0; e < edits; ++e) {
      // Each edit removes at most 20 bytes, so 8 edits remove at most 160. The text, which starts
      // as kFull, never empties, and the modulo never divides by zero.
      size_t at = gen() % text.size();
      // Overwrite one byte, insert one byte, or delete a run of 1 to 20 bytes.
      switch (gen() % 3) {
        case 0: text[at] = noise[gen() % noise.size()]; break;
        case 1: text.insert(at, 1, noise[gen() % noise.size()]); break;
        default: text.erase(at, 1 + gen() % 20); break;
      }
    }
    auto doc = ParseDocument(text);
    if (doc) {
      // Any answer will do: the mutated input must only not crash the parser.
      for (auto& stage : doc->Configurations) (void)ParseStageToTask(stage);
      EXPECT_TRUE(morvath::common::serialize::MarshalYaml(*doc));
    } else {
      // A refusal must still say something.
      EXPECT_FALSE(doc.error().Message().empty());
    }
  }
}

TEST(AgentConfig, TaskNamesMustBeUniqueWithinAStage) {
  // The second stage names "a" twice; the first stage's names are all distinct.
  auto doc = ParseDocument("version: 1.0\nconfig:\n- stage: boot\n  tasks: [{task: a}, {task: b}]\n"
                           "- stage: network\n  tasks: [{task: a}, {task: c}, {task: a}]\n");
  ASSERT_TRUE(doc);
  auto first = ParseStageToTask(doc->Configurations[0]);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  // Pointers into the stage's own Tasks vector.
  EXPECT_EQ((*first)[1], &doc->Configurations[0].Tasks[1]) << "the stage's own records, not copies";
  auto second = ParseStageToTask(doc->Configurations[1]);
  ASSERT_FALSE(second);
  // Both places are those of the name scalars. In "  tasks: [{task: a}, {task: c}, {task: a}]" the
  // first "a" is column 18 and the repeated one is column 40.
  EXPECT_EQ(second.error().Message(),
            "task:a should be unique and only invoke once (line 6, column 40; its first entry is at line 6, column 18)");
}

// JSON uses the YAML key names and the same omissions. Stage x has no "tasks" key, task b has no
// "inputs" key, and the input keys come sorted: b before n.
TEST(AgentConfig, JsonFormUsesTheSameKeysAndOmissions) {
  auto doc = ParseDocument("version: 1.0\nconfig:\n- stage: boot\n  tasks: [{task: a, inputs: {n: 1, b: [x]}}, {task: b}]\n- stage: x\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(morvath::common::json::Encode(*doc),
            R"({"version":"1.0","config":[{"stage":"boot","tasks":[{"task":"a","inputs":{"b":["x"],"n":1}},{"task":"b"}]},{"stage":"x"}]})");
}

// Points the configuration paths at the test paths and gives UpdateConfigFile a fake file system
// it can read and write.
class UpdateConfigFileTest : public ::testing::Test {
 protected:
  // The file UpdateConfigFile edits. Secret-scrub errors also name it.
  const std::string& Path() { return morvath::common::config::Paths().AgentConfigPath; }

  // Declared before fs_, so the paths are in place before any file is added.
  morvath::common::config::ScopedPaths paths_{testing::TestPaths()};
  // Holds the file contents, counts each call by name, and can fail the next call of a given name.
  testing::FakeFileSystem fs_;
};

// Only the replaced inputs change: every other byte of the file stays as
// the administrator wrote it, so every other task reads what it read before.
TEST_F(UpdateConfigFileTest, OnlyTheReplacedInputsChange) {
  // The writer sorts keys, so "name" is written before "password" whatever order they are given in
  // here.
  const Value inputs = Value::MakeObject(
      {{"password", Value::MakeObject({{"type", Value::String("doNothing")}})}, {"name", Value::String("Administrator")}});
  // "{p}" marks where the caller's indentation goes.
  const std::string block = "name: Administrator\n{p}password:\n{p}  type: doNothing\n";
  // Replaces each "{p}" with the padding and skips the marker's other two characters. For example,
  // at(10) gives a line break, then ten spaces with "name: Administrator", ten with "password:"
  // and twelve with "type: doNothing", each on its own line.
  auto at = [&](int indent) {
    std::string out, pad(static_cast<size_t>(indent), ' ');
    for (size_t i = 0; i < block.size(); ++i) out += block.compare(i, 3, "{p}") == 0 ? (i += 2, pad) : block.substr(i, 1);
    return "\n" + pad + out;
  };
  // Another task whose scalars a writer would spell otherwise.
  const std::string other = "      # the tool, then its file\n      - task: executeProgram\n        inputs:\n"
                            "          - frequency: once  # first boot only\n            path: 'C:\\Talvern\\tool.exe'\n"
                            "            arguments: [-n, 010, 1e3, \"0x10\", yes, No, !!int 7, ~, 1_000, .5, -.inf, +1]\n"
                            "      - task: writeFile\n        inputs:\n          - {frequency: always, destination: x.txt,"
                            " content: 1.10}\n          - content: |\n              Write-Output 010\n\n";
  // The cases cover block inputs, flow inputs with a tag, anchor and trailing comment (all
  // replaced), an empty value, and a missing "inputs" key. In the missing-key case the entry is
  // added after the comment, and the file's last line gains its break. The "other" tasks hold
  // scalars a writer would spell differently (010, 1e3, yes, ~, 1_000, .5, -.inf) and comments,
  // and these must stay byte for byte. Every stage's setAdminAccount is replaced.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"block inputs",
       "version: 1.0  # ours\nowner: me\nconfig:\n  - stage: preReady\n    tasks:\n      - task: setAdminAccount  # us\n"
       "        inputs:\n          name: Administrator\n          password:\n            type: static\n"
       "            data: 0x1F2E3D4C5B\n\n" + other,
       "version: 1.0  # ours\nowner: me\nconfig:\n  - stage: preReady\n    tasks:\n      - task: setAdminAccount  # us\n"
       "        inputs:" + at(10) + "\n" + other},
      {"flow inputs on the key's line, every stage",
       "version: '1.0'\nconfig:\n  - stage: boot\n    tasks:\n"
       "      - inputs: {password: {type: static, data: \"1e3\"}}  # pw\n        task: setAdminAccount\n"
       "  - stage: preReady\n    tasks:\n" + other + "      - task: setAdminAccount\n"
       "        inputs: !!map &x\n          password: {type: static,\n            data: 'no'}\n",
       "version: '1.0'\nconfig:\n  - stage: boot\n    tasks:\n      - inputs:" + at(10) + "        task: setAdminAccount\n"
       "  - stage: preReady\n    tasks:\n" + other + "      - task: setAdminAccount\n        inputs:" + at(10)},
      {"a list under the key, an empty value",
       "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setAdminAccount\n        inputs:\n"
       "        - 1\n        - two\n        # after\n" + other +
       "  - stage: preReady\n    tasks:\n      - task: setAdminAccount\n        inputs:\n      - task: a\n",
       "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setAdminAccount\n        inputs:" + at(10) +
       "        # after\n" + other + "  - stage: preReady\n    tasks:\n      - task: setAdminAccount\n        inputs:" +
       at(10) + "      - task: a\n"},
      {"no inputs yet, the last line without its break",
       "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n" + other + "      - task: setAdminAccount\n        # no inputs",
       "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n" + other +
       "      - task: setAdminAccount\n        # no inputs\n        inputs:" + at(10)},
      {"no such task", "version: 1.0\nx: [010]\nconfig:\n  - stage: boot\n    tasks:\n" + other,
       "version: 1.0\nx: [010]\nconfig:\n  - stage: boot\n    tasks:\n" + other},
  };
  // Turns each "\n" into "\r\n". The next search starts two bytes on, past the "\n" just written,
  // so it is not replaced again: "a\nb" becomes "a\r\nb" and the search resumes at index 3.
  auto crlf = [](std::string s) {
    for (size_t i = s.find('\n'); i != std::string::npos; i = s.find('\n', i + 2)) s.replace(i, 1, "\r\n");
    return s;
  };
  // A UTF-16LE byte-order mark, then each code unit with its low byte first.
  auto utf16le = [](std::string_view s) {
    std::string out = "\xFF\xFE";
    const std::u16string units = *morvath::common::text::Utf8ToUtf16(s);
    for (char16_t u : units) out += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    return out;
  };
  for (const auto& c : cases) {
    // The file's own line breaks and encoding are kept as well.
    const std::pair<std::string, std::string> forms[] = {
        {c.in, c.want}, {crlf(c.in), crlf(c.want)}, {"\xEF\xBB\xBF" + c.in, "\xEF\xBB\xBF" + c.want}, {utf16le(c.in), utf16le(c.want)}};
    for (const auto& [in, want] : forms) {
      // The file is set anew before each call, so every form starts from its own input.
      fs_.AddFile(Path(), in);
      ASSERT_TRUE(UpdateConfigFile(fs_, "setAdminAccount", inputs)) << c.name;
      EXPECT_EQ(fs_.Contents(Path()), want) << c.name;
    }
  }
}

// Entries that cannot be changed in place (flow style, the inputs another
// entry refers to) are written in the writer's layout, and the other tasks
// still read the scalars as written.
TEST_F(UpdateConfigFileTest, OtherLayoutsAreRewrittenKeepingTheOtherInputs) {
  // The first case is all flow style, so the whole file is rewritten. The other task's scalars
  // keep their spelling (010, "1e3", 1.10, yes) so they read back the same. In the second case,
  // task b's alias gets the old inputs as a fresh anchored copy (&a1).
  const Value inputs = Value::MakeObject({{"password", Value::MakeObject({{"type", Value::String("doNothing")}})}});
  struct Case {
    std::string in, want;
  } cases[] = {
      {"version: 1.0\nconfig: [{stage: boot, tasks: [{task: setAdminAccount, inputs: {password: {data: x}}},"
       " {task: b, inputs: [010, '1e3', 1.10, yes]}]}]\n",
       "version: \"1.0\"\nconfig:\n  - stage: boot\n    tasks:\n      - task: setAdminAccount\n        inputs:\n"
       "          password:\n            type: doNothing\n      - task: b\n        inputs:\n          - 010\n"
       "          - \"1e3\"\n          - 1.10\n          - yes\n"},
      {"version: 1.0\nconfig:\n- stage: boot\n  tasks:\n  - task: setAdminAccount\n    inputs: &pw {password: {data: 0o17}}\n"
       "  - task: b\n    inputs: *pw\n",
       "version: \"1.0\"\nconfig:\n  - stage: boot\n    tasks:\n      - task: setAdminAccount\n        inputs:\n"
       "          password:\n            type: doNothing\n      - task: b\n        inputs: &a1\n          password:\n"
       "            data: 0o17\n"},
  };
  for (const auto& c : cases) {
    fs_.AddFile(Path(), c.in);
    ASSERT_TRUE(UpdateConfigFile(fs_, "setAdminAccount", inputs)) << c.in;
    EXPECT_EQ(fs_.Contents(Path()), c.want) << c.in;
  }
}

// The texts of one document in each encoding and line-break form that the
// reader takes, and the text of such a file as the reader sees it.
std::string InForm(std::string_view form, std::string_view utf8) {
  std::string lf(utf8);
  if (form == "crlf") {
    std::string out;
    for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }
  if (form == "bom") return "\xEF\xBB\xBF" + lf;
  // The byte-order mark FE FF selects big-endian and FF FE little-endian. Each code unit's two
  // bytes follow in that order.
  if (form == "utf16le" || form == "utf16be") {
    const bool big = form == "utf16be";
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    const std::u16string units = *morvath::common::text::Utf8ToUtf16(lf);
    for (char16_t u : units) {
      const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += big ? hi : lo;
      out += big ? lo : hi;
    }
    return out;
  }
  return lf;
}
// Inverts InForm so that texts can be looked for in what the reader sees. A trailing odd byte is
// dropped by the i + 1 bound.
std::string Decoded(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (!bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF")) return std::string(bytes);
  const bool big = bytes[0] == '\xFE';
  std::u16string units;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    units += static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a);
  }
  // An invalid sequence gives a marker text instead of failing, so the substring checks still run.
  return morvath::common::text::Utf16ToUtf8(units).value_or("<not UTF-16>");
}
constexpr std::string_view kForms[] = {"utf8", "crlf", "bom", "utf16le", "utf16be"};

// The secret that the scrub tests look for in every spelling.
constexpr const char* kSecret = "Talv-Secret-42!x";

// The scrub of a password leaves no copy of it in the file: not the anchored
// node that a password alias stands for, wherever the loader ignores it, in
// none of the spellings the file held it in. What the edit can reach is
// changed in place; the rest goes with a rewrite of the whole file.
TEST_F(UpdateConfigFileTest, ScrubbedSecretLeavesNoCopy) {
  // The replacement drops the static password data.
  const Value inputs = Value::MakeObject({{"password", Value::MakeObject({{"type", Value::String("doNothing")}})}});
  const std::string entry = "      - task: setAdminAccount\n        inputs:\n          password:\n";
  const std::string scrubbed = entry + "            type: doNothing\n";
  const std::string preReady = "config:\n  - stage: preReady\n    tasks:\n";
  const std::string aliased = entry + "            type: static\n            data: *adminpw\n";
  // The whole file in the writer's layout: all the loader reads, nothing else.
  const std::string rewritten = "version: \"1.0\"\n" + preReady + scrubbed;
  // held lists the secret's spellings as the file writes them, escape sequences included. Emptied
  // scalars become "" whether they were plain, single-quoted or a block scalar. The last three
  // cases are beyond the in-place edit's reach, so the whole file is rewritten.
  struct Case {
    std::string name, in, want;
    std::vector<std::string> held;  // the spellings the file holds the secret in
    bool inPlace;                   // the file keeps its encoding and line breaks
  } cases[] = {
      {"anchor under a key the loader ignores",
       "version: \"1.0\"\nsecrets:\n  admin: &adminpw \"Talv-Secret-42!x\"  # set by hand\n" + preReady + aliased,
       "version: \"1.0\"\nsecrets:\n  admin: &adminpw \"\"  # set by hand\n" + preReady + scrubbed, {kSecret}, true},
      {"anchor beside the inputs",
       "version: 1.0\n" + preReady + "      - task: setAdminAccount\n        secret: &adminpw Talv-Secret-42!x\n" +
           aliased.substr(entry.find("        inputs")),
       "version: 1.0\n" + preReady + "      - task: setAdminAccount\n        secret: &adminpw \"\"\n" +
           scrubbed.substr(entry.find("        inputs")),
       {kSecret}, true},
      {"escaped, with a tag, and a second alias under ignored keys",
       "version: 1.0\nsecrets:\n  admin: &adminpw !!str \"Talv\\x2DSecret-\\u0034\\x32!x\"\n  backup: *adminpw\n" +
           preReady + aliased,
       "version: 1.0\nsecrets:\n  admin: &adminpw !!str \"\"\n  backup: *adminpw\n" + preReady + scrubbed,
       {"Talv\\x2DSecret-\\u0034\\x32!x"}, true},
      {"block scalar, single-quoted copy",
       "version: 1.0\nsecrets:\n  admin: &adminpw |-\n    Talv-Secret-42!x\n  copy: 'Talv-Secret-42!x'\n  "
       "note: kept\n" + preReady + aliased,
       "version: 1.0\nsecrets:\n  admin: &adminpw \"\"\n  copy: \"\"\n  note: kept\n" + preReady + scrubbed,
       {kSecret}, true},
      // The password is used by the setAdminAccount entries of two stages.
      {"two password aliases",
       "version: 1.0\nsecrets: {admin: &adminpw 'Talv-Secret-42!x'}\nconfig:\n  - stage: boot\n    tasks:\n" +
           entry + "            {type: static, data: *adminpw}\n  - stage: preReady\n    tasks:\n" + aliased,
       "version: 1.0\nsecrets: {admin: &adminpw \"\"}\nconfig:\n  - stage: boot\n    tasks:\n" + scrubbed +
           "  - stage: preReady\n    tasks:\n" + scrubbed,
       {kSecret}, true},
      // Out of the in-place edit's reach: a comment, an alias after the
      // inputs that define its anchor, a second document.
      {"a comment", "version: 1.0\n# was Talv-Secret-42!x\n" + preReady + entry +
           "            type: static\n            data: Talv-Secret-42!x\n", rewritten, {kSecret}, false},
      {"anchor in the inputs", "version: 1.0\n" + preReady + entry +
           "            type: static\n            data: &adminpw \"Talv-Secret-4\\x32!x\"\nbackup: *adminpw\n",
       rewritten, {"Talv-Secret-4\\x32!x"}, false},
      {"a second document", "version: 1.0\n" + preReady + entry +
           "            type: static\n            data: >-\n              Talv-Secret-42!x\n---\nold: Talv-Secret-42!x\n",
       rewritten, {kSecret}, false},
  };
  for (const auto& c : cases) {
    for (std::string_view form : kForms) {
      SCOPED_TRACE(c.name + ", " + std::string(form));
      const std::string in = InForm(form, c.in);
      fs_.AddFile(Path(), in);
      // The one secret that must leave the file.
      const std::string secrets[] = {kSecret};
      auto st = UpdateConfigFile(fs_, "setAdminAccount", inputs, secrets);
      ASSERT_TRUE(st) << st.error().Message();
      const std::string out = fs_.Contents(Path()).value_or("");
      // An in-place edit keeps the input's encoding and line breaks. A rewrite is expected as
      // plain UTF-8 with LF breaks whatever the input's form.
      EXPECT_EQ(out, c.inPlace ? InForm(form, c.want) : c.want);
      for (const std::string& spelling : c.held) {
        // Checked in both the decoded text and the raw bytes.
        EXPECT_THAT(Decoded(out), ::testing::Not(HasSubstr(spelling)));
        EXPECT_THAT(out, ::testing::Not(HasSubstr(spelling)));
        // Confirms the input really held this spelling, so its absence from the output means
        // something.
        EXPECT_THAT(Decoded(in), HasSubstr(spelling)) << "the case holds its spelling";
      }
    }
  }
}

// A secret that a task other than the one scrubbed reads cannot leave the
// file without changing that task: nothing is written, and the error says
// where it stands, without the secret.
TEST_F(UpdateConfigFileTest, SecretThatAnotherTaskReadsStopsTheScrub) {
  const Value inputs = Value::MakeObject({{"password", Value::MakeObject({{"type", Value::String("doNothing")}})}});
  // The secret is anchored under a key the loader ignores, and setAdminAccount reads it through an
  // alias.
  const std::string head = "version: 1.0\nsecrets:\n  admin: &adminpw \"Talv-Secret-42!x\"\nconfig:\n"
                           "  - stage: preReady\n    tasks:\n      - task: setAdminAccount\n        inputs:\n"
                           "          password:\n            type: static\n            data: *adminpw\n";
  struct Case {
    std::string in, task;
    int line;
  } cases[] = {
      {head + "      - task: writeFile\n        inputs:\n          - destination: C:\\Talvern\\pw.txt\n"
              "            content: *adminpw\n",
       "writeFile", 12},
      {head + "  - stage: postReady\n    tasks:\n      - task: executeScript\n        inputs:\n"
              "          - type: batch\n            content: net user Operator Talv-Secret-42!x\n",
       "executeScript", 14},
  };
  for (const auto& c : cases) {
    for (std::string_view form : kForms) {
      SCOPED_TRACE(c.task + ", " + std::string(form));
      const std::string in = InForm(form, c.in);
      fs_.AddFile(Path(), in);
      const std::string secrets[] = {kSecret};
      auto st = UpdateConfigFile(fs_, "setAdminAccount", inputs, secrets);
      ASSERT_FALSE(st);
      // The message names the task and its place, never the secret.
      EXPECT_EQ(st.error().Message(),
                Sprintf("yaml: %s: line %d, column 9: the inputs of task \"%s\" hold the secret that is to be removed "
                        "from the file, so it cannot be removed; the file is left as it is",
                        Path(), c.line, c.task));
      // The file is unchanged, byte for byte, in every form.
      EXPECT_EQ(fs_.Contents(Path()), in);
    }
  }
  // Counted across every case and form: not one write was attempted.
  EXPECT_EQ(fs_.CallCount("WriteFile"), 0);
}

TEST_F(UpdateConfigFileTest, FailuresWriteNothing) {
  // Missing file: the read error as it is.
  auto missing = UpdateConfigFile(fs_, "a", Value());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs_.IsNotExist(missing.error()));

  const std::string original = "version: 1.0\nconfig:\n- stage: boot\n  tasks: [{task: a}, {task: a}]\n";
  fs_.AddFile(Path(), original);
  // Task names are checked before anything is edited. The second "a" is at column 29, the first at
  // column 18.
  auto dup = UpdateConfigFile(fs_, "a", Value());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "task:a should be unique and only invoke once (line 4, column 29; its first entry is at line 4, column 18)");

  fs_.AddFile(Path(), "version: 3\n");
  auto bad = UpdateConfigFile(fs_, "a", Value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "Unrecognized configuration version: '3'. Supported version is '1.0'. (line 1, column 10)");
  // None of the three refusals above wrote anything.
  EXPECT_EQ(fs_.CallCount("WriteFile"), 0);

  // A failed write leaves the old file whole.
  const std::string good = "version: 1.0\nconfig:\n- stage: boot\n  tasks: [{task: a}]\n";
  fs_.AddFile(Path(), good);
  // The next write fails with a disk-full error. Its message must come through, and the old file
  // must stay as it was.
  fs_.FailNext("WriteFile", morvath::common::fs::PathError("open", Path(), morvath::common::syserror::SystemError(112, "There is not enough space on the disk.")));
  auto full = UpdateConfigFile(fs_, "a", Value::Bool(true));
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().Message(), HasSubstr("not enough space"));
  EXPECT_EQ(fs_.Contents(Path()), good);

  // Deep flow lists take far more room in block form: a file the loader
  // would refuse for its size is not written.
  std::string items;
  for (int i = 0; i < 50000; ++i) items += i ? ",x" : "x";
  const std::string deep = "version: 1.0\nconfig:\n- stage: boot\n  tasks: [{task: a}, {task: b, inputs: " +
                           std::string(200, '[') + items + std::string(200, ']') + "}]\n";
  fs_.AddFile(Path(), deep);
  auto large = UpdateConfigFile(fs_, "a", Value());
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error().Message(), HasSubstr("agent-config.yml: the rewritten configuration of "));
  EXPECT_THAT(large.error().Message(), HasSubstr(" bytes would be larger than the limit of 16777216 bytes"));
  EXPECT_EQ(fs_.Contents(Path()), deep);

  // One byte over the limit.
  fs_.AddFile(Path(), std::string(morvath::common::yaml::kMaxDocumentBytes + 1, '#'));
  auto huge = UpdateConfigFile(fs_, "a", Value());
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().Message(), HasSubstr("agent-config.yml: input of 16777217 bytes is larger than the limit"));
  // ReadFile counts the missing file, the duplicate, the bad version, the failed write and the
  // deep file, which makes 5. The oversized file is refused by its size without being read.
  EXPECT_EQ(fs_.CallCount("ReadFile"), 5) << "the huge file is not read";
}

}  // namespace
}  // namespace morvath::common::schema
