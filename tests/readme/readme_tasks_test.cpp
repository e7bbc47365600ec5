// The README tells an administrator what a configuration may hold, and these
// tests hold it to the code:
//
// - its section "Tasks" lists every task of the task table
//   (Agent/task/task_table.cpp) with the stages it runs in and its frequency,
//   and nothing else;
// - its section "Task inputs" has a part per task whose table of keys names
//   exactly the keys that the task's constructor reads, as the field lists of
//   the task's input records give them, and whose examples load as a boot
//   loads them: in a stage where the task runs, without an error and without
//   a key the task would pass over.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Agent/task/adminaccount/adminaccount.h"
#include "Agent/task/consolelog/consolelog.h"
#include "Agent/task/decode.h"
#include "Agent/task/dnssuffix/dnssuffix.h"
#include "Agent/task/executeprogram/executeprogram.h"
#include "Agent/task/executescript/executescript.h"
#include "Agent/task/grafomanager/grafomanager.h"
#include "Agent/task/hibernation/hibernation.h"
#include "Agent/task/hostname/hostname.h"
#include "Agent/task/initializevolume/initializevolume.h"
#include "Agent/task/jumboframes/jumboframes.h"
#include "Agent/task/monitoron/monitoron.h"
#include "Agent/task/openssh/openssh.h"
#include "Agent/task/rilto/rilto.h"
#include "Agent/task/rootextend/rootextend.h"
#include "Agent/task/routes/routes.h"
#include "Agent/task/startsormid/startsormid.h"
#include "Agent/task/sysprep/sysprep.h"
#include "Agent/task/task_table.h"
#include "Agent/task/tpm/tpm.h"
#include "Agent/task/wallpaper/wallpaper.h"
#include "Agent/task/writefile/writefile.h"
#include "Common/config/paths.h"
#include "Common/yaml/yaml.h"
#include "TestSupport/fake_util.h"
#include "Types/record.h"

namespace {

namespace task = morvath::agent::task;
namespace yaml = morvath::common::yaml;
namespace config = morvath::common::config;

std::string Trim(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::istringstream in(row.substr(1));
  for (std::string cell; std::getline(in, cell, '|');) cells.push_back(Trim(cell));
  return cells;
}

// The text between the first pair of backticks of a cell; empty when none.
std::string Quoted(const std::string& cell) {
  const auto open = cell.find('`');
  if (open == std::string::npos) return "";
  const auto close = cell.find('`', open + 1);
  if (close == std::string::npos) return "";
  return cell.substr(open + 1, close - open - 1);
}

std::vector<std::string> ReadmeLines() {
  std::ifstream readme(MORVATH_README);
  std::vector<std::string> lines;
  for (std::string line; std::getline(readme, line);) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& problems) {
  std::string all;
  for (const auto& p : problems) all += "\n  " + p;
  return all;
}

// ---------------------------------------------------------------- the task list

struct Listed {
  std::string stages;
  std::string frequency;
  std::string description;
};

// The rows of the first table under the heading "## Tasks": "| `name` |
// stages | frequency | what it does |".
std::map<std::string, Listed> ListedTasks(const std::vector<std::string>& lines, std::vector<std::string>& problems) {
  std::map<std::string, Listed> listed;
  bool inSection = false, inTable = false;
  for (const auto& line : lines) {
    if (line.starts_with("## ")) {
      if (inSection) break;
      inSection = line == "## Tasks";
      continue;
    }
    if (!inSection) continue;
    if (!line.starts_with("|")) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    if (!line.starts_with("| `")) continue;  // the head and its rule
    const auto cells = Cells(line);
    if (cells.size() < 4 || cells[0].size() < 3 || cells[0].back() != '`') {
      problems.push_back("a row that is not \"| `name` | stages | frequency | what it does |\": " + line);
      continue;
    }
    const std::string name = cells[0].substr(1, cells[0].size() - 2);
    if (!listed.emplace(name, Listed{cells[1], cells[2], cells[3]}).second) problems.push_back(name + " is listed twice");
  }
  return listed;
}

TEST(Readme, ListsEveryTaskWithItsStagesAndFrequency) {
  const auto lines = ReadmeLines();
  ASSERT_FALSE(lines.empty()) << "cannot read " << MORVATH_README;
  std::vector<std::string> problems;
  auto listed = ListedTasks(lines, problems);
  for (const auto& row : task::TaskRows()) {
    const std::string name(row.Name);
    auto it = listed.find(name);
    if (it == listed.end()) {
      problems.push_back(name + " is missing");
      continue;
    }
    const Listed& l = it->second;
    const std::string stages = task::AllowedStagesText(name);
    if (l.stages != stages) problems.push_back(name + ": stages \"" + l.stages + "\", the table's are \"" + stages + "\"");
    const std::string frequency =
        row.DefaultFrequency == task::ChosenByInput ? "per item" : std::string(task::FrequencyText(*row.DefaultFrequency));
    if (l.frequency != frequency) {
      problems.push_back(name + ": frequency \"" + l.frequency + "\", the table's is \"" + frequency + "\"");
    }
    const bool saysBuiltInOnly = l.description.find("built-in list only") != std::string::npos;
    if (saysBuiltInOnly != task::IsBuiltInOnlyTask(name)) {
      problems.push_back(name + (saysBuiltInOnly ? ": said to be" : ": not said to be") + " of the built-in list only");
    }
    listed.erase(it);
  }
  for (const auto& [name, l] : listed) problems.push_back(name + " is listed but the agent has no such task");
  EXPECT_TRUE(problems.empty()) << "README.md, section \"Tasks\":" << Joined(problems);
}

// ---------------------------------------------------------------- the keys each task reads

// The keys of an input type, as paths: "password.type" for a key of a
// mapping under "password", "devices[].letter" for a key of each item of the
// list "devices". The items of a list that is the inputs themselves (the
// program, script and file tasks) give their keys without a prefix. A type
// that decodes itself (UnmarshalYAML) is one value, whatever fields it has.
template <class T>
void AddKeys(const std::string& prefix, std::vector<std::string>& keys) {
  if constexpr (task::decodedetail::HasUnmarshalYAML<T>) {
    return;
  } else if constexpr (morvath::fmtdetail::IsOptional<T>::value) {
    AddKeys<typename T::value_type>(prefix, keys);
  } else if constexpr (morvath::fmtdetail::IsVector<T>::value) {
    AddKeys<typename T::value_type>(prefix.empty() ? prefix : prefix + "[]", keys);
  } else if constexpr (morvath::Record<T>) {
    std::apply(
        [&](const auto&... fields) {
          (
              [&](const auto& field) {
                using Member = typename std::remove_cvref_t<decltype(field)>::Member;
                const std::string path = prefix.empty() ? std::string(field.Key()) : prefix + "." + std::string(field.Key());
                keys.push_back(path);
                AddKeys<Member>(path, keys);
              }(fields),
              ...);
        },
        T::Fields());
  }
}

// Inputs in which every key of the type has a value through which the
// decoding goes on into the records below it (a mapping for a record, a list
// of one item for a list of records, null for any other value), and every
// mapping has one further key, kStray, that no record has.
constexpr std::string_view kStray = "keyOfNoTask";

template <class T>
yaml::Node Probe() {
  yaml::Node node;
  if constexpr (task::decodedetail::HasUnmarshalYAML<T>) {
    return node;
  } else if constexpr (morvath::fmtdetail::IsOptional<T>::value) {
    return Probe<typename T::value_type>();
  } else if constexpr (morvath::fmtdetail::IsVector<T>::value) {
    yaml::Node item = Probe<typename T::value_type>();
    if (item.IsNull()) return node;
    node.kind = yaml::Node::Kind::kSequence;
    node.items.push_back(std::move(item));
    return node;
  } else if constexpr (morvath::Record<T>) {
    node.kind = yaml::Node::Kind::kMapping;
    std::apply(
        [&](const auto&... fields) {
          (node.members.emplace_back(std::string(fields.Key()),
                                     Probe<typename std::remove_cvref_t<decltype(fields)>::Member>()),
           ...);
        },
        T::Fields());
    node.members.emplace_back(std::string(kStray), yaml::Node{});
    return node;
  } else {
    return node;
  }
}

size_t MappingCount(const yaml::Node& node) {
  size_t n = node.IsMapping() ? 1 : 0;
  for (const auto& item : node.items) n += MappingCount(item);
  for (const auto& [key, value] : node.members) n += MappingCount(value);
  return n;
}

struct InputListing {
  std::vector<std::string> Keys;
  yaml::Node Probe;
};

template <class T>
InputListing Listing() {
  InputListing listing;
  AddKeys<T>("", listing.Keys);
  listing.Probe = Probe<T>();
  return listing;
}

// What each task's constructor decodes its inputs into; the first test below
// holds this listing to the constructors of the task table.
const std::map<std::string, InputListing, std::less<>>& Listings() {
  namespace t = morvath::agent::task;
  static const std::map<std::string, InputListing, std::less<>> listings = {
      {"extendRootPartition", Listing<t::rootextend::RootExtend>()},
      {"addRoutes", Listing<t::routes::Routes>()},
      {"enableOpenSsh", Listing<t::openssh::OpenSsh>()},
      {"installGrafoManager", Listing<t::grafomanager::GrafoManagerInputs>()},
      {"outputLog", Listing<t::consolelog::ConsoleLog>()},
      {"setAdminAccount", Listing<t::adminaccount::AdminAccountConfig>()},
      {"setDnsSuffix", Listing<t::dnssuffix::DnsSuffixInputs>()},
      {"setHibernation", Listing<t::hibernation::HibernationInputs>()},
      {"setMonitorOn", Listing<t::monitoron::MonitorOnInputs>()},
      {"setTpm", Listing<t::tpm::Tpm>()},
      {"setWallpaper", Listing<t::wallpaper::Wallpaper>()},
      {"executeProgram", Listing<std::vector<t::executeprogram::ExecuteProgram>>()},
      {"executeScript", Listing<std::vector<t::executescript::ExecuteScript>>()},
      {"initializeVolume", Listing<t::initializevolume::VolumeInitialization>()},
      {"writeFile", Listing<std::vector<t::writefile::WriteFile>>()},
      {"setHostName", Listing<t::hostname::HostNameInputs>()},
      {"startSormid", Listing<t::startsormid::StartSormid>()},
      {"optimizeRilto", Listing<t::rilto::RiltoOptimizeInputs>()},
      {"enableJumboFrames", Listing<t::jumboframes::JumboFramesInputs>()},
      {"sysprep", Listing<t::sysprep::Sysprep>()},
  };
  return listings;
}

// Each row's constructor, given the probe of its listing, reads every key of
// the listing (none comes back unread) and passes over the stray key of every
// mapping: so the listing's type is the one the constructor decodes, at every
// depth, and the keys below come from the code.
TEST(Readme, InputListingIsWhatEachConstructorReads) {
  morvath::testing::FakeUtil f;
  std::vector<std::string> problems;
  std::set<std::string, std::less<>> rows;
  for (const auto& row : task::TaskRows()) {
    const std::string name(row.Name);
    rows.insert(name);
    auto it = Listings().find(name);
    if (it == Listings().end()) {
      problems.push_back(name + ": no input listing in this test");
      continue;
    }
    const yaml::Node& probe = it->second.Probe;
    task::UnreadKeyList unread;
    // Most probes fail the constructor's own checks (required values are
    // null); the keys are read before those.
    (void)row.Construct(task::TaskInputs(probe, nullptr, &unread), f.util);
    size_t strays = 0;
    for (const auto& key : unread) {
      if (key.Key == kStray) ++strays;
      else problems.push_back(name + ": the constructor does not read \"" + key.Key + "\"");
    }
    if (strays != MappingCount(probe)) {
      problems.push_back(name + ": the constructor passed over " + std::to_string(strays) + " of the " +
                         std::to_string(MappingCount(probe)) + " stray keys: it decodes another type");
    }
  }
  for (const auto& [name, listing] : Listings()) {
    if (!rows.contains(name)) problems.push_back(name + ": listed here but the task table has no such task");
  }
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// ---------------------------------------------------------------- the README's part of each task

struct TaskPart {
  std::vector<std::string> Text;                 // every line
  std::vector<std::pair<std::string, int>> Keys;  // the key column of its "| Key |" tables, with the line
  std::vector<std::pair<std::string, int>> Examples;  // its yaml blocks, with their first line
};

// The parts "### `name`" of the section "## Task inputs".
std::map<std::string, TaskPart> TaskParts(const std::vector<std::string>& lines, std::vector<std::string>& problems) {
  std::map<std::string, TaskPart> parts;
  bool inSection = false;
  TaskPart* part = nullptr;
  bool inKeyTable = false;
  std::string* block = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const int number = static_cast<int>(i + 1);
    if (block != nullptr) {
      if (line.starts_with("```")) block = nullptr;
      else *block += line + "\n";
      continue;
    }
    if (line.starts_with("## ")) {
      if (inSection) break;
      inSection = line == "## Task inputs";
      continue;
    }
    if (!inSection) continue;
    if (line.starts_with("### ")) {
      part = nullptr;
      const std::string name = Quoted(line);
      if (line.starts_with("### `") && !name.empty()) {
        auto [it, added] = parts.try_emplace(name);
        if (!added) problems.push_back("line " + std::to_string(number) + ": a second part for " + name);
        part = &it->second;
      }
      continue;
    }
    if (part == nullptr) continue;
    part->Text.push_back(line);
    if (line.starts_with("```yaml")) {
      part->Examples.emplace_back("", number + 1);
      block = &part->Examples.back().first;
      continue;
    }
    if (!line.starts_with("|")) {
      inKeyTable = false;
      continue;
    }
    const auto cells = Cells(line);
    if (!cells.empty() && cells[0] == "Key") {
      inKeyTable = true;
      continue;
    }
    if (!inKeyTable || line.starts_with("| ---")) continue;
    const std::string key = Quoted(cells.empty() ? "" : cells[0]);
    if (key.empty()) {
      problems.push_back("line " + std::to_string(number) + ": a key row without a `key`: " + line);
      continue;
    }
    part->Keys.emplace_back(key, number);
  }
  return parts;
}

bool Says(const TaskPart& part, std::string_view words) {
  return std::any_of(part.Text.begin(), part.Text.end(),
                     [&](const std::string& line) { return line.find(words) != std::string::npos; });
}

// Every task has its part; the part's key tables name each key that the
// task reads once, and no other; a task that reads none says "No inputs",
// and one of the built-in list says it cannot be configured.
TEST(Readme, NamesTheKeysEachTaskReadsAndNoOthers) {
  const auto lines = ReadmeLines();
  ASSERT_FALSE(lines.empty()) << "cannot read " << MORVATH_README;
  std::vector<std::string> problems;
  auto parts = TaskParts(lines, problems);
  for (const auto& row : task::TaskRows()) {
    const std::string name(row.Name);
    auto part = parts.find(name);
    if (part == parts.end()) {
      problems.push_back(name + ": no part \"### `" + name + "`\"");
      continue;
    }
    auto listing = Listings().find(name);
    if (listing == Listings().end()) continue;  // the test above says so
    const std::set<std::string> reads(listing->second.Keys.begin(), listing->second.Keys.end());
    std::set<std::string> named;
    for (const auto& [key, number] : part->second.Keys) {
      if (!named.insert(key).second) problems.push_back(name + ", line " + std::to_string(number) + ": `" + key + "` twice");
      if (!reads.contains(key)) {
        problems.push_back(name + ", line " + std::to_string(number) + ": `" + key + "` is no key the task reads");
      }
    }
    for (const auto& key : reads) {
      if (!named.contains(key)) problems.push_back(name + ": the task reads `" + key + "`, which is not named");
    }
    if (reads.empty() && !Says(part->second, "No inputs")) problems.push_back(name + ": does not say \"No inputs\"");
    if (task::IsBuiltInOnlyTask(name) && !Says(part->second, "cannot be configured")) {
      problems.push_back(name + ": does not say that it \"cannot be configured\"");
    }
    parts.erase(part);
  }
  for (const auto& [name, part] : parts) problems.push_back(name + ": a part, but the agent has no such task");
  EXPECT_TRUE(problems.empty()) << "README.md, section \"Task inputs\":" << Joined(problems);
}

// The examples: each is a list of stages with their tasks, as under `config`
// in agent-config.yml. Every task of the agent's configuration has one; every
// entry names its part's task in a stage where it runs, and its inputs make
// tasks, as a boot would, with no key passed over. The picture an example of
// the wallpaper names is taken to be on the machine.
TEST(Readme, ExamplesLoad) {
  const auto lines = ReadmeLines();
  ASSERT_FALSE(lines.empty()) << "cannot read " << MORVATH_README;
  std::vector<std::string> problems;
  const auto parts = TaskParts(lines, problems);
  config::ScopedPaths paths([](config::PathValues& p) { p.ProtectedRoots = {"C:\\Windows"}; });
  task::EnvironmentExpansion environment;
  environment.Table = {{"PROGRAMDATA", "C:\\ProgramData"}, {"SYSTEMROOT", "C:\\Windows"}, {"WINDIR", "C:\\Windows"}};
  for (const auto& [name, part] : parts) {
    const task::TaskRow* row = task::FindTaskRow(name);
    if (row == nullptr) continue;  // the test above says so
    const bool configurable = !task::IsBuiltInOnlyTask(name);
    if (configurable && part.Examples.empty()) problems.push_back(name + ": no example");
    if (!configurable && !part.Examples.empty()) problems.push_back(name + ": an example of a task that cannot be configured");
    for (const auto& [text, first] : part.Examples) {
      const std::string where = name + ", example at line " + std::to_string(first);
      auto doc = yaml::ParseNode(text);
      if (!doc) {
        problems.push_back(where + ": " + doc.error().Message());
        continue;
      }
      size_t entries = 0;
      for (const auto& stage : doc->items) {
        const yaml::Node* stageName = stage.Find("stage");
        const yaml::Node* tasks = stage.Find("tasks");
        if (stageName == nullptr || tasks == nullptr || !tasks->IsSequence()) {
          problems.push_back(where + ": an item without `stage` and a list of `tasks`");
          continue;
        }
        for (const auto& entry : tasks->items) {
          ++entries;
          const yaml::Node* taskName = entry.Find("task");
          if (taskName == nullptr || taskName->text != name) {
            problems.push_back(where + ": an entry of another task");
            continue;
          }
          auto parsedStage = config::ParseStage(stageName->text);
          if (!parsedStage || !task::IsAllowedStage(name, *parsedStage)) {
            problems.push_back(where + ": the task never runs in the stage \"" + stageName->text + "\"");
          }
          morvath::testing::FakeUtil f;
          static const yaml::Node none;
          const yaml::Node* inputs = entry.Find("inputs");
          if (inputs == nullptr) inputs = &none;
          if (const yaml::Node* picture = inputs->Find("path"); picture != nullptr && name == "setWallpaper") {
            f.file->AddFile(environment.Expand(picture->text), "a picture");
          }
          task::UnreadKeyList unread;
          auto made = row->Construct(task::TaskInputs(*inputs, &environment, &unread), f.util);
          if (!made) problems.push_back(where + ": " + made.error().Message());
          else if (made->empty()) problems.push_back(where + ": no task made");
          for (const auto& key : unread) {
            problems.push_back(where + ": `" + key.Key + "` (line " + std::to_string(first + key.Line - 1) +
                               ") is passed over");
          }
        }
      }
      if (entries == 0) problems.push_back(where + ": no task entry");
    }
  }
  EXPECT_TRUE(problems.empty()) << "README.md, section \"Task inputs\":" << Joined(problems);
}

}  // namespace
