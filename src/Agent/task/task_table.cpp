// The rows of the task table. Each task lives in its own folder under
// Agent/task/ and declares its constructor in its header, for example
//
//   // Agent/task/routes/routes.h, namespace morvath::agent::task::routes
//   Result<task::TaskList> InitializeRoutes(const task::TaskInputs& inputs, Util& util);
//
// and is registered here by including that header and writing its row. An
// explicit table, rather than objects that register themselves, because the
// linker drops unreferenced objects of a static library.
#include "Agent/task/task_table.h"

#include <algorithm>

#include "Agent/task/adminaccount/adminaccount.h"
#include "Agent/task/consolelog/consolelog.h"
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
#include "Agent/task/tpm/tpm.h"
#include "Agent/task/wallpaper/wallpaper.h"
#include "Agent/task/writefile/writefile.h"
#include "Common/config/paths.h"

namespace morvath::agent::task {
namespace {


// Built once on the first call and kept for the program's life, so the span from TaskRows and the
// pointers FindTaskRow returns stay valid. Each row gives the name, the allowed stages, the event
// base for each stage, the default frequency, the constructor and, where written, the traits.
const std::vector<TaskRow>& Rows() {
  using enum morvath::agent::Stage;
  constexpr auto Once = Frequency::Once;
  constexpr auto Always = Frequency::Always;
  constexpr TaskTraits BuiltInOnly{.BuiltInOnly = true, .RunsAgainAfterRestartIn = std::nullopt};
  // Allowed stages and event stages need not match. executeProgram and executeScript may run in
  // PreReady but have no event there, so TaskEventId gives 0. setWallpaper has a PostReady event
  // but is not allowed there, and optimizeRilto has no events at all. The order of a row's stages
  // does not matter, because lookups search them.
  static const std::vector<TaskRow> rows = {
      {"extendRootPartition", {Boot}, {{Boot, 1010}}, Once, rootextend::InitializeRootExtend},
      {"addRoutes",
       {Network, PostReady, PostReadyUserData},
       {{Network, 2010}, {PostReady, 6110}, {PostReadyUserData, 7110}},
       Always,
       routes::InitializeRoutes,
       // Routes are added again at every boot: a restart may have lost them.
       {.BuiltInOnly = false, .RunsAgainAfterRestartIn = Network}},
      {"enableOpenSsh",
       {PreReady, PostReadyUserData},
       {{PreReady, 3090}, {PostReadyUserData, 7090}},
       Once,
       openssh::InitializeOpenSsh},
      {"installGrafoManager", {PreReady}, {{PreReady, 3020}}, Once, grafomanager::InitializeGrafoManager, BuiltInOnly},
      {"outputLog", {PreReady}, {{PreReady, 3080}}, Always, consolelog::InitializeConsoleLog, BuiltInOnly},
      {"setAdminAccount", {PreReady}, {{PreReady, 3050}}, Once, adminaccount::InitializeAdminAccount},
      {"setDnsSuffix", {PreReady}, {{PreReady, 3060}}, Always, dnssuffix::InitializeDnsSuffix},
      {"setHibernation", {PreReady}, {{PreReady, 3040}}, Always, hibernation::InitializeHibernation, BuiltInOnly},
      {"setMonitorOn", {PreReady}, {{PreReady, 3030}}, Always, monitoron::InitializeMonitorOn, BuiltInOnly},
      {"setTpm", {PreReady}, {{PreReady, 3100}}, Once, tpm::InitializeTpm, BuiltInOnly},
      // Its "postReady" entries keep their identifier although the task never runs there.
      {"setWallpaper",
       {PreReady, PostReadyUserData},
       {{PreReady, 3010}, {PostReady, 6010}, {PostReadyUserData, 7010}},
       Always,
       wallpaper::InitializeWallpaper},
      {"executeProgram",
       {PreReady, PostReady, PostReadyUserData},
       {{PostReady, 6040}, {PostReadyUserData, 7040}},
       ChosenByInput,
       executeprogram::InitializeExecuteProgram},
      {"executeScript",
       {PreReady, PostReady, PostReadyUserData},
       {{PostReady, 6050}, {PostReadyUserData, 7050}},
       ChosenByInput,
       executescript::InitializeExecuteScript},
      {"initializeVolume",
       {PostReady, PostReadyUserData},
       {{PostReady, 6070}, {PostReadyUserData, 7070}},
       Always,
       initializevolume::InitializeVolume},
      {"writeFile",
       {PostReady, PostReadyUserData},
       {{PostReady, 6080}, {PostReadyUserData, 7080}},
       ChosenByInput,
       writefile::InitializeWriteFile},
      {"setHostName",
       {PostReady, PostReadyUserData},
       {{PostReady, 6030}, {PostReadyUserData, 7030}},
       Always,
       hostname::InitializeHostName},
      {"startSormid",
       {PostReadyUserData, PostReady},
       {{PostReady, 6060}, {PostReadyUserData, 7060}},
       Always,
       startsormid::InitializeStartSormid},
      {"optimizeRilto", {PostReady, PostReadyUserData}, {}, Always, rilto::InitializeRiltoOptimize},
      {"enableJumboFrames",
       {PostReady, PostReadyUserData},
       {{PostReady, 6020}, {PostReadyUserData, 7020}},
       Always,
       jumboframes::InitializeJumboFrames},
      {"sysprep", {PostReadyUserData}, {{PostReadyUserData, 7100}}, Once, sysprep::InitializeSysprep},
  };
  return rows;
}

}  // namespace

// A view over the static rows, in table order.
std::span<const TaskRow> TaskRows() { return Rows(); }

// A linear search that returns the first row with the name, or nullptr for an unknown name.
// Copying the span copies no rows, so the pointer refers into the static vector.
const TaskRow* FindTaskRow(std::string_view name) {
  const auto rows = TaskRows();
  auto it = std::find_if(rows.begin(), rows.end(), [name](const TaskRow& r) { return r.Name == name; });
  return it == rows.end() ? nullptr : &*it;
}

// emplace keeps the first row when a name appears twice.
ConstructorTable StandardTaskConstructors() {
  ConstructorTable table;
  for (const auto& row : TaskRows()) table.emplace(std::string(row.Name), row.Construct);
  return table;
}

// False for an unknown name or a stage the row does not list, for example setWallpaper in
// PostReady.
bool IsAllowedStage(std::string_view name, morvath::agent::Stage stage) {
  const TaskRow* row = FindTaskRow(name);
  return row != nullptr && std::find(row->AllowedStages.begin(), row->AllowedStages.end(), stage) != row->AllowedStages.end();
}

// Lists stages in the order of AllStages, not the row's order; startSormid's row lists
// PostReadyUserData first, yet its text follows AllStages. The result is empty for an unknown
// name.
std::string AllowedStagesText(std::string_view name) {
  std::string text;
  for (const auto stage : morvath::common::config::AllStages) {
    if (!IsAllowedStage(name, stage)) continue;
    if (!text.empty()) text += ", ";
    text += morvath::common::config::StageText(stage);
  }
  return text;
}

// The event base of the row's entry for the stage, for example 6060 for startSormid in PostReady.
// It is 0 for an unknown name or a stage without an entry, such as executeProgram in PreReady.
EventId TaskEventId(morvath::agent::Stage stage, std::string_view name) {
  const TaskRow* row = FindTaskRow(name);
  if (row == nullptr) return 0;
  for (const auto& e : row->Events) {
    if (e.Stage == stage) return e.Base;
  }
  return 0;
}

// The input's own choice wins, then the row's default; Always when neither exists or the name has
// no row. The task pointer must not be null.
Frequency FrequencyOf(const TaskWithId& task) {
  if (auto chosen = task.Task->InputFrequency()) return *chosen;
  const TaskRow* row = FindTaskRow(task.Name);
  return row != nullptr && row->DefaultFrequency ? *row->DefaultFrequency : Frequency::Always;
}

// False for an unknown name; addRoutes sets BuiltInOnly to false explicitly.
bool IsBuiltInOnlyTask(std::string_view name) {
  const TaskRow* row = FindTaskRow(name);
  return row != nullptr && row->Traits.BuiltInOnly;
}

}  // namespace morvath::agent::task
