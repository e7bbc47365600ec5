// Running a script as the configured administrator: the command interpreter
// is started as that user with a command line that sets the execution mode,
// runs the script and redirects its two output streams into the run's files.
//
// The line passes through the interpreter's own parser, so every piece is
// written to survive it unchanged: our own paths inside double quotes
// (morvath::common::runner::QuotePathForCmd, which refuses a path the
// interpreter would still change), and every other word with all of the
// interpreter's special characters escaped, so that outside text reaches the
// program exactly as given and never adds a command of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/script/internal/result.h"
#include "Types/error.h"
#include "Types/filesystem.h"

namespace morvath::agent::script::dependencies {
struct Runtime;
}

namespace morvath::agent::script::internal::strategycommon::admin {

// (detach, script path, arguments, output path, error path) -> the command
// line that runs the script with its outputs redirected.
using CommandBuilder = std::function<::morvath::Result<std::string>(
    bool detach, const std::string& scriptPath, const std::vector<std::string>& arguments,
    const std::string& outputPath, const std::string& errorPath)>;

// One argument as the interpreter must see it so that the started program's
// argument parser gets exactly `arg` back: quoted by the Windows argument
// rule in pieces split at each percent sign (so no text between two percent
// signs can name a variable), with a caret before each of ^ & | < > ( ) " !
// (so the interpreter neither splits nor redirects). An argument holding a
// line break or a NUL is refused: the interpreter would end the line there.
::morvath::Result<std::string> QuoteArgForCmd(std::string_view arg);

// The interpreter's full path, quoted, then /V:OFF /S /C and, inside double
// quotes, the command followed by 1> and 2> with the quoted output and error
// paths. /S makes the interpreter take the outer quotes off and nothing else;
// /V:OFF keeps ! literal whatever the machine's default.
::morvath::Result<std::string> GetCmd(const std::string& command, const std::string& outputPath,
                                      const std::string& errorPath);

// Builds the command line, closes the two files (the interpreter opens them
// itself), starts the line as the administrator, and, unless detached,
// releases the agent's files when asked, waits for the process and restores
// the files. The logon profile, environment, token and process handle are
// released on every path. Failures other than the start are logged.
internal::Result Run(morvath::agent::script::dependencies::Runtime& runtime, const CommandBuilder& builder, bool detach,
                     const std::string& scriptPath, const std::vector<std::string>& arguments,
                     const types::FileHandle& outputFile, const types::FileHandle& errorFile, bool releaseFiles);

}  // namespace morvath::agent::script::internal::strategycommon::admin
