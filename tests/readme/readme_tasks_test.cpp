// The README's section "Tasks" lists every task of the task table
// (Agent/task/task_table.cpp) with the stages it runs in and its frequency, and
// nothing else: administrators plan their configuration from it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Agent/task/task_table.h"

namespace {

namespace task = morvath::agent::task;

struct Listed {
  std::string stages;
  std::string frequency;
  std::string description;
};

std::string Trim(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The rows of the first table under the heading "## Tasks": "| `name` |
// stages | frequency | what it does |".
std::map<std::string, Listed> ListedTasks(std::istream& readme, std::vector<std::string>& problems) {
  std::map<std::string, Listed> listed;
  std::string line;
  bool inSection = false, inTable = false;
  while (std::getline(readme, line)) {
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
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(Trim(cell));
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
  std::ifstream readme(MORVATH_README);
  ASSERT_TRUE(readme) << "cannot read " << MORVATH_README;
  std::vector<std::string> problems;
  auto listed = ListedTasks(readme, problems);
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
  std::string all;
  for (const auto& p : problems) all += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << "README.md, section \"Tasks\":" << all;
}

}  // namespace
