/*
 * Builds and parses task ids, renders a created task for logs, and turns YAML text into task
 * inputs. An id joins the stage text, task name and index with "-", and ParseTaskId splits the
 * first two back out. Inputs built from text parse it once, keep the node alive through a shared
 * pointer, and keep any parse error for Root to return.
 */
#include "Agent/task/task.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "Common/yaml/yaml.h"

namespace morvath::agent::task {

namespace {

// Uses the dynamic type, demangled when possible and mangled otherwise; the buffer that
// __cxa_demangle allocates is freed, and free on null does nothing.
std::string TypeNameOf(const task::Task* t) {
  if (t == nullptr) return "<nil>";
  const char* mangled = typeid(*t).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return out;
}

}  // namespace

TaskWithId::TaskWithId(std::shared_ptr<task::Task> task, morvath::agent::Stage stage, std::string_view name, size_t index)
    : Task(std::move(task)), Id(MakeTaskId(stage, name, index)), Stage(stage), Name(name), Index(index) {}

std::string TaskWithId::String() const { return "{Task: " + TypeNameOf(Task.get()) + ", Id: " + Id + "}"; }

std::string MakeTaskId(morvath::agent::Stage stage, std::string_view taskName, size_t index) {
  return std::string(morvath::common::config::StageText(stage)) + "-" + std::string(taskName) + "-" + std::to_string(index);
}

// Returns views into id, which must outlive them. "network-addRoutes-0" gives network and
// addRoutes; "network-addRoutes" gives the same, because the name runs to the end; "network" gives
// none.
std::optional<TaskIdParts> ParseTaskId(std::string_view id) {
  const size_t first = id.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = id.substr(first + 1);
  return TaskIdParts{id.substr(0, first), rest.substr(0, rest.find('-'))};
}

TaskInputs::TaskInputs(std::string_view yamlText, const EnvironmentExpansion* environment) : environment_(environment) {
  auto node = morvath::common::yaml::ParseNode(yamlText);
  // On a parse error node_ stays null and the error is kept, so Root reports it instead of a node.
  if (!node) {
    error_ = node.error();
    return;
  }
  // Copies of these inputs share the node, so node_ stays valid in each copy.
  parsed_ = std::make_shared<const morvath::common::yaml::Node>(std::move(*node));
  node_ = parsed_.get();
}

Result<const morvath::common::yaml::Node*> TaskInputs::Root() const {
  if (error_) return Fail(*error_);
  return node_;
}

}  // namespace morvath::agent::task
