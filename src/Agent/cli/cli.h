#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Common/scope/scoped_override.h"
#include "Dependencies/util/util.h"
#include "Types/error.h"

namespace morvath::agent::cli {

// Builds the dependency record with InitializeUtil and the command tree, and
// executes the tree over the arguments (without the program name). The log
// files are closed whenever the tree returns; the record lives on until the
// process ends.
Status ExecuteRootCmd(const std::vector<std::string>& args);

// The same over a given record (tests pass one made of fakes).
Status ExecuteRootCmd(const std::vector<std::string>& args, morvath::dependencies::util::Util& util, std::ostream& out,
                      std::ostream& err);

// The main routine: executes the tree and reports a
// returned error on standard output. Returns the process's exit code: 0, or
// the selected command's error exit code (1, 4 for `status`) when the tree
// returned an error (commands that end the process themselves keep their own
// codes).
int Main(const std::vector<std::string>& args);

// The same over a record the caller built. A test build of the program (a
// second *_main.cpp) passes InitializeUtil()'s record with the facilities the
// test machine lacks replaced (Wmi, Evtlog, User, Power, Disk, ...), so that
// everything else runs for real; the record lives until the process ends.
int Main(const std::vector<std::string>& args, std::unique_ptr<morvath::dependencies::util::Util> util);

// The record the command line runs over: empty until ExecuteRootCmd builds
// one with InitializeUtil, or what Main was given while it runs.
morvath::dependencies::util::Util*& CommandLineUtilSlot();
using ScopedCommandLineUtil = morvath::common::scope::ScopedOverride<&CommandLineUtilSlot>;

}  // namespace morvath::agent::cli
