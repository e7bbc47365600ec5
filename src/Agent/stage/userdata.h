// The instance's user data turned into tasks of "postReadyUserData": a YAML
// document with a version and a task list, or, failing that, free text whose
// script elements (<script>, <powershell>, ...) hold one batch and one
// PowerShell script. Either may come as a ZIP archive holding one file.
#pragma once

#include <string>
#include <vector>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/stage/loader.h"
#include "Common/config/paths.h"
#include "Common/schema/schema.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::dependencies::util {
struct Util;
}

namespace morvath::agent::stage {

// ---------------------------------------------------------------- format words

// The word the stage engine prints as "User data format: %s".
using UserDataFormat = std::string;
// LoadTasksFromUserData's own: "yaml_" and the document's version, "xml" or
// "unrecognized".
inline constexpr std::string_view YamlFormatPrefix = "yaml_";
inline constexpr std::string_view XmlFormat = "xml";
inline constexpr std::string_view UnrecognizedFormat = "unrecognized";
// The stage engine's own outcomes.
inline constexpr std::string_view MetadataNotEnabledFormat = "metadata_not_enabled";
inline constexpr std::string_view NoUserDataFormat = "no_user_data";
inline constexpr std::string_view MetadataErrorFormat = "metadata_error";
inline constexpr std::string_view NotExtractableFormat = "not_extractable";
inline constexpr std::string_view NotLoadableFormat = "not_loadable";

// "yaml_" followed by the version.
UserDataFormat YamlFormat(std::string_view version);

// The stage whose tasks user data adds.
inline constexpr Stage UserDataStage = Stage::PostReadyUserData;

// Where the user-data formats are described; named by the warning about
// user data of neither format.
extern const std::string_view UserDataDocumentation;

// ---------------------------------------------------------------- YAML form

// Versions of the YAML form, compared exactly.
inline constexpr std::string_view UserDataVersions[] = {"1.0", "1.1"};

struct UserDataSchema {
  std::string Version;
  std::vector<morvath::common::schema::TaskSchema> Tasks;

  static constexpr auto Fields() {
    return std::tuple{Field{"Version", "version", &UserDataSchema::Version},
                      Field{"Tasks", "tasks", &UserDataSchema::Tasks}};
  }
  std::string String() const;
  std::string ToString() const { return String(); }
};

// The outcome of the YAML attempt: a format on success, else a parse error
// (the text is not YAML user data: try the element form) or a task error (it
// is, but its tasks cannot be made).
struct YamlUserDataResult {
  UserDataFormat Format;
  MaybeError ParseErr;
  MaybeError TaskErr;
};
YamlUserDataResult initializeYamlUserData(std::string_view content, morvath::dependencies::util::Util& util,
                                          const morvath::agent::task::EnvironmentExpansion& environment,
                                          StageTaskTable& table);

// ---------------------------------------------------------------- element form

// Element names, matched without regard to letter case.
inline constexpr std::string_view ScriptElement = "script";
inline constexpr std::string_view PowerShellElement = "powershell";
inline constexpr std::string_view PowerShellArgumentsElement = "powershellArguments";
inline constexpr std::string_view RunAsLocalSystemElement = "runAsLocalSystem";
inline constexpr std::string_view PersistElement = "persist";
inline constexpr std::string_view DetachElement = "detach";

// The user-data text read as the element form. An element's content is the
// text from its first opening tag to its last closing tag after it, trimmed
// of Unicode white space (a no-break space too, as a person wrote it); empty
// when the element is absent or holds nothing. Linear in the text's length.
class Userdata {
 public:
  // The text must outlive the value.
  explicit Userdata(std::string_view text);

  std::string RetrieveTagContent(std::string_view element) const;
  // The content is "true" in any letter case.
  bool isXmlTagTrue(std::string_view element) const;
  bool RetrieveDetach() const;

 private:
  std::string_view text_;
  std::string folded_;  // text_ in lower case, searched in its place
};

// "-a  -b" gives "-a", "" and "-b": every single blank separates.
std::vector<std::string> SplitPowerShellArguments(std::string_view arguments);

// ---------------------------------------------------------------- entry points

// The user data itself, or the content of the one file of the ZIP archive it
// is: "Failed to unzip user data: %w" when the archive cannot be expanded
// (empty, several entries, encrypted, cut short, over 64 MiB expanded).
Result<std::string> ExtractUserdataContent(morvath::dependencies::util::Util& util, std::string_view data);

// Adds the user data's tasks to "postReadyUserData" of the table after those already there
// and gives its format. An error ("Failed to initialize YAML user data: %w")
// means YAML user data whose tasks cannot be made; text of neither format is
// "unrecognized" and no error. Inputs expand against `environment`, the run's.
Result<UserDataFormat> LoadTasksFromUserData(morvath::dependencies::util::Util& util, std::string_view content,
                                             const morvath::agent::task::EnvironmentExpansion& environment,
                                             StageTaskTable& table);

// Fetches and loads the user data into the table and gives the order of the
// stages after the ready message; writes "User data format: <word>" on the
// console. An error fails the user-data stage.
Result<std::vector<morvath::common::config::Stage>> getPostReadyStagesWithUserdata(
    morvath::dependencies::util::Util& util, morvath::agent::task::EnvironmentExpansion& environment,
    StageTaskTable& tasks);

}  // namespace morvath::agent::stage
