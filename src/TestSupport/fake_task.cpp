#include "TestSupport/fake_task.h"

#include <algorithm>

#include "Agent/task/decode.h"

namespace morvath::testing {
namespace {

namespace config = morvath::common::config;
using morvath::common::states::Status;

class ScriptedTask final : public morvath::agent::task::Task {
 public:
  ScriptedTask(std::string name, std::map<std::string, TaskScript>& scripts, std::vector<TaskCall>& calls)
      : name_(std::move(name)), scripts_(scripts), calls_(calls) {}

  Result<Status> Execute(morvath::dependencies::util::Util& util, const Status& previous,
                         const config::StageEnum& stage) override {
    calls_.push_back({name_, stage, previous});
    TaskScript& s = scripts_[name_];
    if (s.effect) s.effect(util);
    const size_t n = ++s.calls;
    return s.answers[std::min(n, s.answers.size()) - 1];
  }
  std::vector<config::StageEnum> GetAllowedStages() const override { return scripts_[name_].stages; }
  morvath::agent::task::Frequency GetFrequency() const override {
    return morvath::agent::task::Frequency(scripts_[name_].frequency);
  }

 private:
  std::string name_;
  std::map<std::string, TaskScript>& scripts_;
  std::vector<TaskCall>& calls_;
};

struct ScriptInputs {
  std::string name;
  static constexpr auto Fields() { return std::tuple{Field{"name", "name", &ScriptInputs::name}}; }
};

}  // namespace

ScriptedTasks::ScriptedTasks() {
  morvath::agent::task::ConstructorTable table;
  for (auto taskName : morvath::agent::task::TaskNames) {
    table.emplace(std::string(taskName),
                  [this, taskName = std::string(taskName)](
                      const morvath::agent::task::TaskInputs& inputs, morvath::dependencies::util::Util&) -> Result<morvath::agent::task::TaskList> {
                    ScriptInputs in;
                    if (auto st = morvath::agent::task::DecodeInputs(inputs, in); !st) return Fail(st.error());
                    return morvath::agent::task::TaskList{
                        std::make_shared<ScriptedTask>(in.name.empty() ? taskName : in.name, scripts_, calls_)};
                  });
  }
  table_ = std::make_unique<morvath::agent::stage::ScopedTaskConstructors>(std::move(table));
}

std::vector<std::string> ScriptedTasks::CalledNames() const {
  std::vector<std::string> names;
  for (const auto& c : calls_) names.push_back(c.name);
  return names;
}

}  // namespace morvath::testing
