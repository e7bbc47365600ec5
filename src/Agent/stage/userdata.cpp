/*
 * Fetches instance user data from the metadata service, unzips it when it starts with a ZIP
 * signature, and turns it into tasks for the user-data stage. LoadTasksFromUserData tries YAML
 * first; only a YAML parse or version failure falls back to the element form, where Userdata pulls
 * script, powershell and flag tags out of the text. The resulting tasks go into the shared
 * StageTaskTable. getPostReadyStagesWithUserdata drives this whole path, writes the chosen format
 * to the console, and returns the stage order, which changes only for YAML version 1.0.
 */
#include "Agent/stage/userdata.h"

#include <algorithm>
#include <memory>

#include "Agent/task/executescript/executescript.h"
#include "Agent/common/console.h"
#include "Agent/stage/loader.h"
#include "Sys/imds/provider.h"
#include "Common/algorithm/algorithm.h"
#include "Types/format.h"
#include "Common/text/ascii.h"
#include "Common/text/trim.h"
#include "Common/yaml/yaml.h"
#include "Dependencies/util/util.h"
#include "Sys/userdata/decompress.h"
#include "Telemetry/telemetry.h"
#include "Types/logger.h"

namespace morvath::agent::stage {

namespace task = morvath::agent::task;
namespace text = morvath::common::text;

// The README section that describes both formats.
const std::string_view UserDataDocumentation = "README.md#user-data";

namespace {

// The ZIP signature of a local file header. An archive of no entries is its
// end record alone: that is a ZIP archive too, and an empty one is refused
// rather than read as text.
bool IsZipArchive(std::string_view data) { return data.starts_with("PK\x03\x04") || data.starts_with("PK\x05\x06"); }

// Decodes only the "version" and "tasks" keys; a missing key leaves that field empty.
Result<UserDataSchema> DecodeUserData(std::string_view content) {
  auto node = morvath::common::yaml::ParseNode(content);
  if (!node) return Fail(node.error());
  UserDataSchema doc;
  // A null document yields a schema with an empty Version, which the caller rejects as a parse
  // error, so such content falls through to the element form.
  if (node->IsNull()) return doc;
  if (!node->IsMapping()) return Fail(Errorf("yaml: line %d, column %d: user data must be a mapping, not a %s", node->line,
                                             node->column, node->KindName()));
  // An absent or null version is left empty rather than failing here; only a non-scalar version is
  // an error.
  if (const auto* version = node->Find("version"); version != nullptr && !version->IsNull()) {
    if (!version->IsScalar()) {
      return Fail(Errorf("yaml: line %d, column %d: \"version\" must be a text, not a %s", version->line, version->column,
                         version->KindName()));
    }
    doc.Version = version->text;
  }
  if (const auto* tasks = node->Find("tasks")) {
    auto list = morvath::common::schema::DecodeTasks(*tasks);
    if (!list) return Fail(list.error());
    doc.Tasks = std::move(*list);
  }
  return doc;
}

// Exact, case-sensitive match against the UserDataVersions list, so "1.00" is not accepted as
// "1.0".
bool IsAcceptedVersion(std::string_view version) {
  return std::find(std::begin(UserDataVersions), std::end(UserDataVersions), version) != std::end(UserDataVersions);
}

// Arguments and content are moved into the task; frequency and run-as user are copied.
std::shared_ptr<task::executescript::ExecuteScript> MakeScript(const task::FrequencyInput& frequency, std::string_view type,
                                                              std::vector<std::string> arguments, std::string content,
                                                              const task::UserType& runAs, bool detach) {
  auto script = std::make_shared<task::executescript::ExecuteScript>();
  script->Frequency = frequency;
  script->Type = task::ContentType(std::string(type));
  script->Arguments = std::move(arguments);
  script->Content = std::move(content);
  script->RunAs = runAs;
  script->IsDetachedProcess = detach;
  return script;
}

}  // namespace

// The format string is the prefix followed by the version text, and the caller compares it again
// to choose the stage order.
UserDataFormat YamlFormat(std::string_view version) { return std::string(YamlFormatPrefix) + std::string(version); }

std::string UserDataSchema::String() const { return morvath::common::algorithm::StructToString(*this); }

// ---------------------------------------------------------------- element form

Userdata::Userdata(std::string_view userData) : text_(userData), folded_(text::ToLowerAscii(userData)) {}

// Tags are found in folded_, the lowercased copy, but content is cut from text_, so tag names
// match in any case while the content keeps its own. This relies on ASCII lowering keeping every
// offset. Example: "<Script>echo A</SCRIPT>" gives from = 8, end = 14, and returns "echo A".
std::string Userdata::RetrieveTagContent(std::string_view element) const {
  const std::string name = text::ToLowerAscii(element);
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  // The first opening tag and the last closing tag, with at least one
  // character between them: two plain searches, never a backtracking match.
  const size_t start = folded_.find(open);
  if (start == std::string::npos) return {};
  const size_t from = start + open.size();
  const size_t end = folded_.rfind(close);
  // An empty element such as "<script></script>" has end == from and returns empty, the same as a
  // missing tag.
  if (end == std::string::npos || end <= from) return {};
  return std::string(text::TrimUnicodeSpace(text_.substr(from, end - from)));
}

// Content is trimmed before the case-insensitive compare, so " TRUE " counts as true.
bool Userdata::isXmlTagTrue(std::string_view element) const { return text::EqualFold(RetrieveTagContent(element), "true"); }

bool Userdata::RetrieveDetach() const { return isXmlTagTrue(DetachElement); }

// Splits on every single space with no quoting, so "-a  b" gives "-a", "", "b", and a trailing
// space adds a final empty argument.
std::vector<std::string> SplitPowerShellArguments(std::string_view arguments) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t blank = arguments.find(' ', start);
    out.emplace_back(arguments.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) return out;
    start = blank + 1;
  }
}

// ---------------------------------------------------------------- entry points

Result<std::string> ExtractUserdataContent(morvath::dependencies::util::Util& util, std::string_view data) {
  types::Logger& logger = *util.Logger;
  logger.Info("Getting user data");
  // Anything not starting with a ZIP signature is returned unchanged as text.
  if (!IsZipArchive(data)) return std::string(data);
  logger.Info("Detected zipped user data.");
  logger.Info("Start unzipping user data.");
  auto unzipped = morvath::sys::userdata::DecompressUserData(data);
  if (unzipped.Err) return Fail(Errorf("Failed to unzip user data: %w", *unzipped.Err));
  logger.Info("Successfully unzipped user data.");
  return std::move(unzipped.Content);
}

// Keeps two errors apart: ParseErr means the content is not usable YAML, and the caller falls back
// to the element form. TaskErr means the YAML was valid but its tasks failed, and the caller
// aborts. Format is set only when both are clear.
YamlUserDataResult initializeYamlUserData(std::string_view content, morvath::dependencies::util::Util& util,
                                          const task::EnvironmentExpansion& environment, StageTaskTable& table) {
  YamlUserDataResult out;
  auto doc = DecodeUserData(content);
  if (!doc) {
    out.ParseErr = Errorf("Failed to unmarshal user data as YAML: %w", doc.error());
    return out;
  }
  if (doc->Version.empty()) {
    out.ParseErr = Error("Version is required for YAML user data.");
    return out;
  }
  if (!IsAcceptedVersion(doc->Version)) {
    out.ParseErr = Errorf("Unrecognized YAML user data version: '%v'. Supported versions are: '1.0', '1.1'.", doc->Version);
    return out;
  }
  if (auto st = CreateTask(doc->Tasks, UserDataStage, PublicSource, util, environment, table); !st) {
    out.TaskErr = Errorf("Failed to process tasks from YAML user data: %w", st.error());
    return out;
  }
  out.Format = YamlFormat(doc->Version);
  return out;
}

Result<UserDataFormat> LoadTasksFromUserData(morvath::dependencies::util::Util& util, std::string_view content,
                                             const task::EnvironmentExpansion& environment, StageTaskTable& table) {
  types::Logger& logger = *util.Logger;
  logger.Info("Try parsing user data in YAML format.");
  auto yaml = initializeYamlUserData(content, util, environment, table);
  // TaskErr is checked first because it is fatal even though ParseErr is unset.
  if (yaml.TaskErr) return Fail(Errorf("Failed to initialize YAML user data: %w", *yaml.TaskErr));
  if (!yaml.ParseErr) return yaml.Format;

  logger.Info("Parsing failed, fall back to XML format.");
  const Userdata userdata(content);
  std::string script = userdata.RetrieveTagContent(ScriptElement);
  std::string powershell = userdata.RetrieveTagContent(PowerShellElement);
  // With neither element present, this is not an error: the YAML parse error is only logged, and
  // the unrecognized format is returned with no tasks added.
  if (script.empty() && powershell.empty()) {
    logger.Warnf(
        "No XML or YAML user data detected. If XML or YAML user data is intended, check for typos or refer to "
        "documentation (%s): %v",
        UserDataDocumentation, *yaml.ParseErr);
    return std::string(UnrecognizedFormat);
  }

  logger.Info("Converting user data to YAML format.");
  // A true persist element schedules the scripts on every boot; any other value runs them once.
  const task::FrequencyInput frequency(userdata.isXmlTagTrue(PersistElement) ? task::Frequency::Always : task::Frequency::Once);
  logger.Infof("Frequency is set to: %v", frequency);
  // A telemetry failure is only logged and never stops the conversion.
  if (auto st = morvath::telemetry::SendTelemetryBool("IsUserDataScheduledPerBoot", frequency.Known() == task::Frequency::Always); !st) {
    logger.Infof("Failed to log 'IsUserDataScheduledPerBoot' telemetry: %+v", st.error());
  }
  const task::UserType runAs(std::string(userdata.isXmlTagTrue(RunAsLocalSystemElement) ? task::LocalSystem : task::Admin));
  logger.Infof("Run as user is set to: '%v'.", runAs);
  const bool detach = userdata.RetrieveDetach();
  logger.Info(detach ? "Script is set to run as a detached process." : "Script is set to run as an inline process.");

  task::TaskList items;
  if (!script.empty()) {
    logger.Info("Script content detected");
    // When both elements are present, the batch task is added before the PowerShell one. Both
    // share the same frequency, user and detach setting.
    items.push_back(MakeScript(frequency, task::Batch, {}, std::move(script), runAs, detach));
  }
  if (!powershell.empty()) {
    logger.Info("PowerShell content detected");
    std::vector<std::string> arguments;
    if (std::string text = userdata.RetrieveTagContent(PowerShellArgumentsElement); !text.empty()) {
      logger.Info("PowerShell arguments detected");
      arguments = SplitPowerShellArguments(text);
    }
    items.push_back(MakeScript(frequency, task::PowerShell, std::move(arguments), std::move(powershell), runAs, detach));
  }

  // Numbered after any "executeScript" the agent configuration put in this
  // stage, so no two tasks share an id in the state file.
  constexpr std::string_view kTaskName = "executeScript";
  // Items take consecutive indexes starting here, in the order they were added to items.
  size_t index = NextTaskIndex(table, UserDataStage, kTaskName);
  std::vector<task::TaskWithId> tasks;
  for (auto& item : items) tasks.emplace_back(std::move(item), UserDataStage, kTaskName, index++);
  if (auto st = AppendTasks(table, UserDataStage, std::move(tasks)); !st) return Fail(st.error());

  logger.Info("User-data conversion completed.");
  return std::string(XmlFormat);
}

// A disabled metadata service, a 404 or empty user data all return the default order with no
// tasks. A fetch, extract or load failure writes its own format word before failing.
Result<std::vector<Stage>> getPostReadyStagesWithUserdata(morvath::dependencies::util::Util& util,
                                                          task::EnvironmentExpansion& environment,
                                                          StageTaskTable& tasks) {
  // By default the user-data stage runs before the post-ready stage.
  const std::vector<Stage> defaultOrder = {Stage::PostReadyUserData, Stage::PostReady};
  auto format = [&util](std::string_view word) { morvath::agent::common::WriteConsole(util, Sprintf("User data format: %s", word)); };

  if (util.Imds->IsDisabled()) {
    util.Logger->Info("Metadata is not enabled for this instance. Skip running user data.");
    format(MetadataNotEnabledFormat);
    return defaultOrder;
  }
  std::string content;
  auto reply = util.Imds->GetUserData();
  if (reply.Err) {
    format(MetadataErrorFormat);
    return Fail(Errorf("Failed to get user data: %w",
                       Errorf("Failed to get user data from Metadata service: %w", *reply.Err)));
  }
  // A 404 reply and an empty value both leave content empty, so both report the no-user-data
  // format below.
  if (reply.Resp && reply.Resp->StatusCode == 404) {
    util.Logger->Info("User data was not provided. Skip running user data.");
  } else if (reply.Value.empty()) {
    util.Logger->Info("User data is empty.");
  } else {
    auto extracted = ExtractUserdataContent(util, reply.Value);
    if (!extracted) {
      format(NotExtractableFormat);
      return Fail(Errorf("Failed to get user data: %w", Errorf("Failed to extract user data: %w", extracted.error())));
    }
    content = std::move(*extracted);
  }
  if (content.empty()) {
    format(NoUserDataFormat);
    return defaultOrder;
  }
  auto loaded = LoadTasksFromUserData(util, content, environment, tasks);
  if (!loaded) {
    format(NotLoadableFormat);
    return Fail(Errorf("Failed to load tasks from user data: %w", loaded.error()));
  }
  format(*loaded);
  // Only YAML version 1.0 runs post-ready before user data; "1.1", the element form and
  // unrecognized content keep the default order.
  if (*loaded == YamlFormat("1.0")) {
    return std::vector<Stage>{Stage::PostReady, Stage::PostReadyUserData};
  }
  return defaultOrder;
}

}  // namespace morvath::agent::stage
