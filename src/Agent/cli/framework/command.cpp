/*
 * Implements a command tree that picks a subcommand from the leading words, parses that command's
 * flags, runs hooks and actions, and generates help and usage text. Execute walks the arguments to
 * select the deepest matching child and passes the remaining words to that command's ParseFlags.
 * ParseFlags writes values into shared Flag objects through SetValue, and the pointers from BoolP,
 * StringP and StringSliceP alias those objects, so callers read parsed values after Execute.
 * Execute then checks positionals and required flags, runs the nearest PersistentPreRunE up the
 * parent chain, and finally runs RunE. Every failure passes through one reporter that prints the
 * usage or a help hint and tags the selected command's exit code.
 */
#include "Agent/cli/framework/command.h"

#include <algorithm>
#include <sstream>

#include "Types/format.h"

namespace morvath::agent::cli::framework {
namespace {

// Execute tags unknown-command errors with this code. IsUnknownCommand checks for it so the
// reporter prints a help hint instead of the full usage.
constexpr uint32_t kUnknownCommandCode = 0xC11D0001;

// Strips trailing blanks, tabs and line ends. A Long text that ends in newlines therefore adds no
// extra blank lines before the usage in HelpText.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Only the listed spellings are accepted. Anything else, such as "yes" or "2", gives nullopt, and
// SetValue reports it as invalid syntax.
std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Splits on commas and keeps empty pieces, so "a,,b" gives a, "", b. getline yields nothing after
// a trailing comma, so that piece is added by hand: "a," gives a and "". An empty input gives an
// empty list.
std::vector<std::string> SplitComma(const std::string& v) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(v);
  while (std::getline(in, cur, ',')) out.push_back(cur);
  if (!v.empty() && v.back() == ',') out.push_back("");
  return out;
}

// Stores one textual value into the flag according to its type and marks the flag changed. shown
// is the flag name that appears in the bool error message. For a slice, the first value given
// replaces the default and later ones append: --tags a,b followed by -t=c gives a, b, c.
Status SetValue(Flag& f, const std::string& value, const std::string& shown) {
  switch (f.type) {
    case Flag::Type::kBool: {
      auto b = ParseBool(value);
      if (!b)
        return Fail(Errorf("invalid argument %q for %q flag: strconv.ParseBool: parsing %q: invalid syntax", value,
                           shown, value));
      f.boolValue = *b;
      break;
    }
    case Flag::Type::kString:
      f.stringValue = value;
      break;
    case Flag::Type::kStringSlice: {
      auto parts = SplitComma(value);
      // changed tells whether this is the first value given on the command line. Only then is the
      // default list dropped.
      if (!f.changed) f.sliceValue.clear();
      f.sliceValue.insert(f.sliceValue.end(), parts.begin(), parts.end());
      break;
    }
  }
  // changed drives Command::Changed and the required-flag check in Execute. A value set only as a
  // default never reaches this line.
  f.changed = true;
  return Ok();
}

}  // namespace

bool IsUnknownCommand(const Error& err) { return err.HasCode(kUnknownCommandCode); }

// The returned check captures n by value. With n = 1, two positionals give "accepts at most 1
// arg(s), received 2".
ArgsCheck MaximumNArgs(int n) {
  return [n](Command&, const ArgList& args) -> Status {
    if (static_cast<int>(args.size()) > n)
      return Fail(Errorf("accepts at most %d arg(s), received %d", n, static_cast<int>(args.size())));
    return Ok();
  };
}

// A use line such as "collect-logs [flags]" names the command collect-logs. A use line with no
// blank is the whole name.
std::string Command::Name() const {
  const auto sp = use_.find(' ');
  return sp == std::string::npos ? use_ : use_.substr(0, sp);
}

std::string Command::CommandPath() const {
  // Recurses to the parent first, so names join from the root down with single blanks.
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::shared_ptr<Flag> Command::AddFlag(Flag f) {
  // The flag is held by shared_ptr so the typed pointers handed out by BoolP and its siblings
  // share ownership with this list.
  auto p = std::make_shared<Flag>(std::move(f));
  flags_.push_back(p);
  return p;
}

std::shared_ptr<const bool> Command::BoolP(const std::string& name, const std::string& shorthand, bool def,
                                           const std::string& usage) {
  Flag f{name, shorthand, usage, Flag::Type::kBool};
  f.boolValue = def;
  f.defaultText = def ? "true" : "false";
  auto p = AddFlag(std::move(f));
  // This is the aliasing constructor. The pointer keeps the whole Flag alive but points at
  // boolValue, so values written by parsing are what the caller reads.
  return std::shared_ptr<const bool>(p, &p->boolValue);
}

std::shared_ptr<const std::string> Command::StringP(const std::string& name, const std::string& shorthand,
                                                    const std::string& def, const std::string& usage) {
  Flag f{name, shorthand, usage, Flag::Type::kString};
  f.stringValue = def;
  f.defaultText = def;
  auto p = AddFlag(std::move(f));
  return std::shared_ptr<const std::string>(p, &p->stringValue);
}

std::shared_ptr<const std::vector<std::string>> Command::StringSliceP(const std::string& name,
                                                                      const std::string& shorthand,
                                                                      const std::vector<std::string>& def,
                                                                      const std::string& usage) {
  Flag f{name, shorthand, usage, Flag::Type::kStringSlice};
  f.sliceValue = def;
  std::string text;
  // Joins the defaults with commas inside brackets: {a,b} gives "[a,b]". An empty default gives
  // "[]", which UsageText treats as no default.
  for (size_t i = 0; i < def.size(); ++i) text += (i ? "," : "") + def[i];
  f.defaultText = "[" + text + "]";
  auto p = AddFlag(std::move(f));
  return std::shared_ptr<const std::vector<std::string>>(p, &p->sliceValue);
}

Status Command::MarkFlagRequired(const std::string& name) {
  // Fails if no flag has this name. Execute later refuses to run while a required flag is
  // unchanged.
  Flag* f = FindFlag(name);
  if (!f) return Fail(Errorf("no such flag -%v", name));
  f->required = true;
  return Ok();
}

Status Command::MarkFlagHidden(const std::string& name) {
  Flag* f = FindFlag(name);
  if (!f) return Fail(Errorf("flag %q does not exist", name));
  f->hidden = true;
  return Ok();
}

bool Command::Changed(const std::string& name) const {
  // Returns false for unknown names as well as for flags left at their default.
  for (const auto& f : flags_)
    if (f->name == name) return f->changed;
  return false;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // Sets the back pointer used by CommandPath and by the pre-run hook search. The returned
  // reference stays valid because each child lives behind its own unique_ptr.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::FindChild(const std::string& name) const {
  // Linear search by Name. If names repeat, the first child added wins.
  for (const auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

Flag* Command::FindFlag(const std::string& name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* Command::FindShorthand(char c) {
  for (auto& f : flags_)
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
  return nullptr;
}

// Splits args into flags and positionals and stops at the first error. A lone "-" and words not
// starting with '-' are positional. An unknown --help or -h sets help instead of failing, so every
// command answers to them.
Status Command::ParseFlags(const ArgList& args, ArgList& positional, bool& help) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After a bare "--", everything that follows is positional, even words that start with '-'.
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      const auto eq = a.find('=');
      // For "--tags=a,b", eq is 6, so the name is a.substr(2, 4), which is "tags", and the value
      // is "a,b".
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      Flag* f = FindFlag(name);
      if (!f) {
        if (name == "help") {
          help = true;
          continue;
        }
        return Fail(Errorf("unknown flag: --%s", name));
      }
      if (eq != std::string::npos) {
        if (auto s = SetValue(*f, a.substr(eq + 1), name); !s) return s;
      } else if (f->type == Flag::Type::kBool) {
        if (auto s = SetValue(*f, "true", name); !s) return s;
      } else if (i + 1 < args.size()) {
        if (auto s = SetValue(*f, args[++i], name); !s) return s;
      } else {
        return Fail(Errorf("flag needs an argument: --%s", name));
      }
      continue;
    }
    // A group of shorthands: -bc, -ovalue, -o value, -o=value.
    for (size_t k = 1; k < a.size(); ++k) {
      // Each character is a shorthand. In -bo value, b is a bool set to true, and o, a text flag,
      // takes the next argument.
      const char c = a[k];
      Flag* f = FindShorthand(c);
      if (!f) {
        if (c == 'h') {
          help = true;
          continue;
        }
        return Fail(Errorf("unknown shorthand flag: '%s' in %s", std::string(1, c), a));
      }
      std::string rest = a.substr(k + 1);
      // In -t=c, the text after '=' is the value, whatever the flag's type, and it ends the group.
      if (!rest.empty() && rest[0] == '=') {
        if (auto s = SetValue(*f, rest.substr(1), f->name); !s) return s;
        break;
      }
      if (f->type == Flag::Type::kBool) {
        if (auto s = SetValue(*f, "true", f->name); !s) return s;
        // A bool uses only its own character, so the loop moves on to the next shorthand in the
        // word.
        continue;
      }
      // In -oC:\x.zip, the rest of the word is the value.
      if (!rest.empty()) {
        if (auto s = SetValue(*f, rest, f->name); !s) return s;
      } else if (i + 1 < args.size()) {
        if (auto s = SetValue(*f, args[++i], f->name); !s) return s;
      } else {
        return Fail(Errorf("flag needs an argument: '%s' in -%s", std::string(1, c), std::string(1, c)));
      }
      // A text flag ends the group, because the rest of the word or the next argument was its
      // value.
      break;
    }
  }
  return Ok();
}

Status Command::Execute(const ArgList& args, std::ostream& out, std::ostream& err) {
  // Select the command: leading words that name children, skipping flags (and
  // the values of the selected command's text flags).
  Command* cmd = this;
  // rest collects, in order, every word not used to select the command, flags included, for the
  // selected command's ParseFlags.
  ArgList rest;
  bool searching = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!searching) {
      rest.push_back(a);
      continue;
    }
    if (a == "--") {
      searching = false;
      // "--" stops selection but stays in rest, so ParseFlags treats what follows as positional.
      rest.push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      if (a.find('=') == std::string::npos) {
        // Flags are looked up on the command selected so far. A text flag written without '=' also
        // keeps its value out of selection, so in "-o internal" the word internal is a value.
        // Flags of a command not yet reached are not found, and grouped shorthands like -bo are
        // not looked up.
        Flag* f = a[1] == '-' ? cmd->FindFlag(a.substr(2)) : (a.size() == 2 ? cmd->FindShorthand(a[1]) : nullptr);
        if (f && f->type != Flag::Type::kBool && i + 1 < args.size()) rest.push_back(args[++i]);
      }
      continue;
    }
    // A word naming a child of the current command descends into it. The first word that names no
    // child ends selection and becomes the first positional.
    if (Command* child = cmd->FindChild(a)) {
      cmd = child;
      continue;
    }
    searching = false;
    rest.push_back(a);
  }

  // Every failure after selection goes through this reporter. The message, the usage or help hint,
  // and the exit code therefore all refer to the selected command, not the root.
  auto report = [&](const Error& e) -> Status {
    err << "Error: " << e.Message() << "\n";
    if (IsUnknownCommand(e)) err << "Run '" << cmd->CommandPath() << " --help' for usage.\n";
    else err << cmd->UsageText() << "\n";
    Error tagged = e;
    // A positive ErrorExitCode is used as given; otherwise the exit code is 1, so a failure never
    // carries 0.
    tagged.SetExitCode(cmd->ErrorExitCode > 0 ? cmd->ErrorExitCode : 1);
    return Fail(std::move(tagged));
  };

  ArgList positional;
  bool help = false;
  // Flag errors return before help is checked, so an unknown flag fails even when --help is also
  // given.
  if (auto s = cmd->ParseFlags(rest, positional, help); !s) return report(s.error());
  // Help returns before argument checks, required flags and hooks. This is why collect-logs --help
  // succeeds even when the root hook would refuse.
  if (help) {
    out << cmd->HelpText();
    return Ok();
  }
  if (cmd->Args) {
    if (auto s = cmd->Args(*cmd, positional); !s) return report(s.error());
  } else if (!cmd->children_.empty() && !positional.empty()) {
    // A command with subcommands and no argument check of its own takes no
    // argument: a word there is a mistyped subcommand, below the root as at
    // it, and a script that has one must not pass unnoticed.
    return report(Errorf("unknown command %q for %q", positional[0], cmd->CommandPath()).SetCode(kUnknownCommandCode));
  }
  // A required flag counts as set only when it was given on the command line; a non-empty default
  // does not satisfy it. Missing names are quoted and joined with blanks.
  std::vector<std::string> missing;
  for (const auto& f : cmd->flags_)
    if (f->required && !f->changed) missing.push_back("\"" + f->name + "\"");
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) names += (i ? " " : "") + missing[i];
    return report(Errorf("required flag(s) %s not set", names));
  }
  // Walks from the selected command up to the root and runs only the first hook found, always
  // passing it the selected command. For example, version's no-op hook shadows the root's refusal.
  for (Command* c = cmd; c; c = c->parent_) {
    if (c->PersistentPreRunE) {
      if (auto s = (*c->PersistentPreRunE)(*cmd, positional); !s) return report(s.error());
      break;
    }
  }
  // A command without RunE, such as a pure group, prints its help and succeeds.
  if (!cmd->RunE) {
    out << cmd->HelpText();
    return Ok();
  }
  if (auto s = (*cmd->RunE)(*cmd, positional); !s) return report(s.error());
  return Ok();
}

std::string Command::HelpText() const {
  // Uses Long when it is set, otherwise Short. If both are empty, only the usage is returned.
  std::string text = TrimRight(Long.empty() ? Short : Long);
  std::string out;
  if (!text.empty()) out += text + "\n\n";
  out += UsageText();
  return out;
}

std::string Command::UsageText() const {
  std::ostringstream o;
  std::vector<const Command*> visible;
  for (const auto& c : children_)
    if (!c->Hidden) visible.push_back(c.get());
  // Lists children sorted by name and leaves hidden ones out.
  std::sort(visible.begin(), visible.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });

  // Local flags plus the help flag every command has.
  struct Line {
    std::string left, usage;
  };
  std::vector<Line> lines;
  auto addLine = [&](const Flag& f) {
    // Lines without a shorthand are indented so their "--" lines up with those that start with
    // "-x, ". Both prefixes are eight characters.
    std::string left = f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
    std::string usage = f.usage;
    // Defaults are shown for text flags only when non-empty, for slices only when not "[]", and
    // for bools only when true.
    if (f.type == Flag::Type::kString) {
      left += " string";
      if (!f.defaultText.empty()) usage += Sprintf(" (default %q)", f.defaultText);
    } else if (f.type == Flag::Type::kStringSlice) {
      left += " strings";
      if (f.defaultText != "[]") usage += " (default " + f.defaultText + ")";
    } else if (f.defaultText == "true") {
      usage += " (default true)";
    }
    lines.push_back({left, usage});
  };
  std::vector<const Flag*> shown;
  for (const auto& f : flags_)
    if (!f->hidden) shown.push_back(f.get());
  // This help flag exists only for display and is added to every listing. ParseFlags handles
  // --help and -h itself whenever no flag of that name exists.
  Flag helpFlag{"help", "h", "help for " + Name(), Flag::Type::kBool};
  helpFlag.defaultText = "false";
  shown.push_back(&helpFlag);
  std::sort(shown.begin(), shown.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : shown) addLine(*f);
  size_t width = 0;
  // width is the longest left column, so every usage starts three blanks after it, as in "  -h,
  // --help   help for morvath".
  for (const auto& l : lines) width = std::max(width, l.left.size());

  // The "path [flags]" line appears only for a runnable command. A group without RunE shows only
  // the [command] line.
  const bool runnable = RunE.has_value();
  o << "Usage:";
  if (runnable) {
    o << "\n  " << CommandPath();
    // Anything after the name in the use line, such as argument placeholders, follows the path.
    if (use_.find(' ') != std::string::npos) o << use_.substr(use_.find(' '));
    o << " [flags]";
  }
  if (!visible.empty()) o << "\n  " << CommandPath() << " [command]";
  if (!visible.empty()) {
    // Names are padded to at least 11 characters, or to the longest name, plus one blank. In the
    // root help, collect-logs (12) sets the width, so version gets five trailing blanks.
    size_t pad = 11;
    for (const Command* c : visible) pad = std::max(pad, c->Name().size());
    o << "\n\nAvailable Commands:";
    for (const Command* c : visible) {
      std::string name = c->Name();
      name.resize(pad, ' ');
      o << "\n  " << name << " " << c->Short;
    }
  }
  o << "\n\nFlags:";
  for (const auto& l : lines) {
    o << "\n" << l.left << std::string(width - l.left.size(), ' ') << "   " << l.usage;
  }
  if (!visible.empty())
    o << "\n\nUse \"" << CommandPath() << " [command] --help\" for more information about a command.";
  o << "\n";
  return o.str();
}

}  // namespace morvath::agent::cli::framework
