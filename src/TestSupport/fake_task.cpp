/*
 * Replaces every row of the agent's task table with a constructor that builds one ScriptedTask. It
 * names the task by its decoded "name" input, or by the row name when that is empty. Each
 * ScriptedTask holds references to the owner's scripts and call list, so the ScriptedTasks must
 * outlive every task it made. Execute records the call, runs the script's effect, then gives the
 * next scripted answer.
 */
#include "TestSupport/fake_task.h"

#include <algorithm>

#include "Agent/task/decode.h"
#include "Agent/task/task_table.h"

namespace morvath::testing {
namespace {

using morvath::agent::Stage;
using morvath::agent::TaskStatus;
using morvath::agent::Util;

class ScriptedTask final : public morvath::agent::task::Task {
 public:
  ScriptedTask(std::string name, std::map<std::string, TaskScript>& scripts, std::vector<TaskCall>& calls)
      : name_(std::move(name)), scripts_(scripts), calls_(calls) {}

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override {
    calls_.push_back({name_, stage, previous});
    // A name the test never scripted gets a default script here, which always answers Success.
    TaskScript& s = scripts_[name_];
    if (s.effect) s.effect(util);
    const size_t n = ++s.calls;
    // With answers {A, B}, calls 1, 2 and 3 return A, B and B.
    return s.answers[std::min(n, s.answers.size()) - 1];
  }
  std::optional<morvath::agent::task::Frequency> InputFrequency() const override {
    // scripts_ is a reference, so this const method can still create a default script.
    return scripts_[name_].frequency;
  }

 private:
  std::string name_;
  std::map<std::string, TaskScript>& scripts_;
  std::vector<TaskCall>& calls_;
};

struct ScriptInputs {
  std::string name;
  // Maps the input key "name" to the member, for DecodeInputs.
  static constexpr auto Fields() { return std::tuple{Field{"name", "name", &ScriptInputs::name}}; }
};

}  // namespace

ScriptedTasks::ScriptedTasks() {
  morvath::agent::task::ConstructorTable table;
  for (const auto& row : morvath::agent::task::TaskRows()) {
    table.emplace(std::string(row.Name),
                  [this, taskName = std::string(row.Name)](const morvath::agent::task::TaskInputs& inputs,
                                                           Util&) -> Result<morvath::agent::task::TaskList> {
                    ScriptInputs in;
                    // An input that cannot be decoded makes the construction fail with the
                    // decoder's error.
                    if (auto st = morvath::agent::task::DecodeInputs(inputs, in); !st) return Fail(st.error());
                    return morvath::agent::task::TaskList{
                        std::make_shared<ScriptedTask>(in.name.empty() ? taskName : in.name, scripts_, calls_)};
                  });
  }
  // The table is kept for as long as this object lives.
  table_ = std::make_unique<morvath::agent::stage::ScopedTaskConstructors>(std::move(table));
}

std::vector<std::string> ScriptedTasks::CalledNames() const {
  std::vector<std::string> names;
  for (const auto& c : calls_) names.push_back(c.name);
  return names;
}

}  // namespace morvath::testing
