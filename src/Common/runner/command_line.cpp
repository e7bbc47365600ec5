/*
 * Builds and parses Windows command lines and prepares what a child start needs. QuoteArg and
 * ComposeCommandLine write arguments so the usual Windows splitting rules read them back, with a
 * cmd.exe variant that quotes everything after /C as one string. SplitArguments and
 * ProgramNameLength parse a line back. MergeEnv combines environments, with later entries winning
 * by case-insensitive name, and LookPath searches PATH using PATHEXT extensions.
 */
#include "Common/runner/command_line.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "Common/text/ascii.h"
#include "Types/format.h"

namespace morvath::common::runner {

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsBackslash = false;
  bool hasSpace = false;
  for (char c : arg) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  // Nothing special means no quoting. An empty argument needs "" to survive as its own word.
  if (!needsBackslash && !hasSpace) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  // Spaces without a backslash or quote need only plain surrounding quotes.
  if (!needsBackslash) {
    out += '"';
    out += arg;
    out += '"';
    return out;
  }
  if (hasSpace) out += '"';
  // Backslashes not followed by a quote are literal under the splitting rules, so only a run
  // before a quote, or before the closing quote, is doubled.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes, '\\');  // double the run before the quote
      out += '\\';
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (hasSpace) {
    out.append(slashes, '\\');  // so the closing quote is not escaped
    out += '"';
  }
  return out;
}

// Quotes toggle, and the first unquoted space or tab ends the program word. "C:\a b\x.exe" y gives
// 14, quotes included; backslashes do not escape quotes here.
size_t ProgramNameLength(std::wstring_view commandLine) {
  bool quoted = false;
  size_t i = 0;
  for (; i < commandLine.size(); ++i) {
    const wchar_t c = commandLine[i];
    if (c == L'"') {
      quoted = !quoted;
    } else if (!quoted && (c == L' ' || c == L'\t')) {
      break;
    }
  }
  return i;
}

// Splits the words after the program name. 2n backslashes before a quote become n, and the quote
// toggles quoting. 2n+1 backslashes become n followed by a literal quote. Other backslashes stay
// as they are.
std::vector<std::wstring> SplitArguments(std::wstring_view rest) {
  std::vector<std::wstring> args;
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  size_t i = 0;
  while (i < rest.size() && blank(rest[i])) ++i;
  while (i < rest.size()) {
    std::wstring arg;
    size_t backslashes = 0;
    int quotes = 0;  // quotes in the current run, modulo the splitter's rule; odd: inside a quoted part
    for (; i < rest.size(); ++i) {
      const wchar_t c = rest[i];
      if (blank(c) && quotes == 0) break;
      if (c == L'\\') {
        arg += c;
        ++backslashes;
        continue;
      }
      if (c != L'"') {
        arg += c;
        backslashes = 0;
        continue;
      }
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg += L'"';
      }
      backslashes = 0;
      // In a run of consecutive quotes, every third quote emits a literal quote and resets the
      // count; a"""b reads as a"b.
      while (i + 1 < rest.size() && rest[i + 1] == L'"') {
        ++i;
        if (++quotes == 3) {
          arg += L'"';
          quotes = 0;
        }
      }
      // Two quotes in a run open and close a quoted part, leaving quoting off; a""b reads as ab.
      if (quotes == 2) quotes = 0;
    }
    // A word is pushed even when empty, so "" yields an empty argument.
    args.push_back(std::move(arg));
    while (i < rest.size() && blank(rest[i])) ++i;
  }
  return args;
}

// Wraps the word in quotes for cmd.exe. A word containing a quote, a percent sign or a control
// character (below 0x20) is refused.
Result<std::string> QuotePathForCmd(std::string_view path) {
  for (unsigned char c : path) {
    if (c == '"' || c == '%' || c < 0x20) {
      return Fail(Errorf("%q cannot be passed to the command interpreter unchanged", path));
    }
  }
  return "\"" + std::string(path) + "\"";
}

Result<std::string> ComposeCommandLine(const std::vector<std::string>& args, types::CommandLineRule rule) {
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return Fail(Error("exec: argument contains NUL"));
  }
  // Marks where the cmd-quoted tail starts. It stays at args.size() for the plain rule, or when no
  // /C is found.
  size_t command = args.size();
  if (rule == types::CommandLineRule::kInterpreter) {
    const auto c = std::find_if(args.begin(), args.end(),
                                [](const std::string& a) { return morvath::common::text::EqualFold(a, "/C"); });
    if (c != args.end()) command = static_cast<size_t>(c - args.begin()) + 1;
  }
  std::string out;
  for (size_t i = 0; i < command; ++i) {
    if (!out.empty()) out += ' ';
    out += QuoteArg(args[i]);
  }
  // With the interpreter rule, cmd, /c, C:\x.bat, a b gives cmd /c ""C:\x.bat" "a b"": the whole
  // tail is wrapped in one more pair of quotes.
  if (command == args.size()) return out;
  out += " \"";
  for (size_t i = command; i < args.size(); ++i) {
    auto word = QuotePathForCmd(args[i]);
    // Any word cmd could not take unchanged fails the whole line.
    if (!word) return word;
    if (i > command) out += ' ';
    out += *word;
  }
  out += '"';
  return out;
}

namespace {

// Names compare in upper case, so Path and PATH are the same variable; an entry without '=' is all
// name.
std::string UpperName(std::string_view entry) {
  // "=C:=C:\dir" entries name a drive's current folder; their name starts after the first '='.
  size_t eq = entry.find('=', entry.starts_with('=') ? 1 : 0);
  std::string name(entry.substr(0, eq));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

// Walks extra, then base, from the end, keeping the first occurrence of each name, then reverses.
// The last entry of a name wins and keeps its own position: base {A=1, B=2} with extra {a=3} gives
// {B=2, a=3}.
Result<std::vector<std::string>> MergeEnv(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra) {
  std::vector<const std::string*> all;
  all.reserve(base.size() + extra.size());
  for (const auto& e : base) all.push_back(&e);
  for (const auto& e : extra) all.push_back(&e);
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::string& e = **it;
    if (e.find('\0') != std::string::npos)
      return Fail(Errorf("exec: environment variable contains NUL"));
    if (seen.insert(UpperName(e)).second) out.push_back(e);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// Splits on ';', drops empty items and strips one pair of surrounding quotes. "C:\a";;C:\b gives
// C:\a and C:\b.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string_view::npos) end = s.size();
    std::string item(s.substr(start, end - start));
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

// Accepts drive paths such as C:\x or C:/x, and paths starting with two slashes; C:x and \x do not
// count.
bool IsAbsoluteWindowsPath(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
    return true;
  return p.starts_with("\\\\") || p.starts_with("//");
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view pathVar, std::string_view pathExtVar,
                             const std::function<bool(const std::string&)>& isFile) {
  // A name containing a slash, backslash or colon is returned as is, without checking that it
  // exists.
  if (name.find_first_of("\\/:") != std::string_view::npos) return std::string(name);
  std::vector<std::string> exts;
  for (auto& e : SplitList(pathExtVar)) {
    // PATHEXT items get a leading dot if missing and are lowercased. An empty PATHEXT falls back
    // to the four defaults below.
    if (!e.starts_with('.')) e.insert(e.begin(), '.');
    exts.push_back(morvath::common::text::ToLowerAscii(e));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  const std::string lowerName = morvath::common::text::ToLowerAscii(std::string(name));
  const bool hasExt = lowerName.find('.') != std::string::npos;
  for (const auto& dir : SplitList(pathVar)) {
    // Relative PATH entries such as . are skipped.
    if (!IsAbsoluteWindowsPath(dir)) continue;
    std::string base = dir;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    base += name;
    // A name that already contains a dot is tried bare first, then with each extension in order,
    // so tool.v2 tries tool.v2, then tool.v2.com and so on.
    if (hasExt && isFile(base)) return base;
    for (const auto& ext : exts)
      if (isFile(base + ext)) return base + ext;
  }
  // A not-exist error lets callers tell a missing program from other failures.
  return Fail(Error::NotExist(Sprintf("exec: \"%s\": executable file not found in %%PATH%%", name)));
}

}  // namespace morvath::common::runner
