// Portable pieces of process start: the Windows argument-quoting rule, the
// environment block and the search-path lookup.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Types/error.h"
#include "Types/runner.h"

namespace morvath::common::runner {

// One argument written so that the Windows command-line splitter gives it back
// unchanged: "" for an empty one; untouched without blank, tab, quote or
// backslash; enclosed in quotes when it holds a blank or tab; every quote
// escaped and the backslashes before it (and, when enclosed, at its end) doubled.
std::string QuoteArg(std::string_view arg);
// The arguments (program first), each quoted, joined by single blanks. By the
// interpreter rule, the words after the first /C (in any letter case) are
// instead each written by QuotePathForCmd, joined by blanks, inside one more
// pair of double quotes: the interpreter takes that pair off and finds every
// word quoted, whatever characters of its own a path holds. An argument
// holding a NUL is refused ("exec: argument contains NUL"): the system would
// read the line only up to it.
Result<std::string> ComposeCommandLine(const std::vector<std::string>& args,
                                       types::CommandLineRule rule = types::CommandLineRule::kArguments);

// A path between double quotes, for the command interpreter. One holding a
// double quote, a percent sign or a control character is refused ("%q cannot
// be passed to the command interpreter unchanged"): the interpreter would
// change it even inside quotes.
Result<std::string> QuotePathForCmd(std::string_view path);

// The length of the program name at the start of a command line that the
// system gave a program, by the C runtime's rule rather than the splitter's:
// the name ends at the first blank or tab outside quotes, and every quote in
// it opens or closes a quoted part (a backslash escapes nothing). The command
// interpreter hands a program its line as written, so C:\\"Program Files"\x.exe
// is one name, where the splitter would end it at the blank.
size_t ProgramNameLength(std::wstring_view commandLine);

// The arguments of a command line after its program name, split by the rule
// of the system's splitter (CommandLineToArgvW) for every argument but the
// first: blanks and tabs outside quotes separate arguments; 2n backslashes
// before a quote give n backslashes and the quote opens or closes a quoted
// part, 2n+1 give n backslashes and a literal quote; backslashes elsewhere
// stay; inside a quoted part a doubled quote gives one literal quote (a third
// quote in a row closes the part). The agent splits its own command line
// with it at every start, so that it need not load the shell's library.
std::vector<std::wstring> SplitArguments(std::wstring_view rest);

// `base` followed by `extra`; a later entry replaces an earlier one of the same
// name (names compared without regard to case, as Windows does), in the order
// of the entries' last occurrence. An entry holding a NUL is an error.
Result<std::vector<std::string>> MergeEnv(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra);

// Finds a bare program name on the search path. Only absolute folders of
// `pathVar` are searched (never the current folder), trying the name as given
// when it has an extension, then with each extension of `pathExtVar`. A name
// with a folder part is returned unchanged.
Result<std::string> LookPath(std::string_view name, std::string_view pathVar, std::string_view pathExtVar,
                             const std::function<bool(const std::string&)>& isFile);

}  // namespace morvath::common::runner
