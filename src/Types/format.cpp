/*
 * Turns values into text: the shortest text of a float, the text of a duration, and the
 * printf-style Format that Sprintf and Errorf call. Format walks the format string and parses each
 * directive into a Spec. It hands the Spec and the next type-erased Arg to FormatOne, which builds
 * the text for the verb and passes it to Pad for width and alignment. A bad or missing argument
 * never fails the call: it becomes an inline marker such as %!d(string=x). Errors consumed by %w
 * are collected only when the caller supplies a vector.
 */
#include "Types/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace morvath {

std::string FloatString(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, in exponent form only for very large or small
  // magnitudes, the way %v prints floats.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  const double a = std::fabs(v);
  // Zero is left as "0". At 1e21 and above, or below 1e-4, the scientific form replaces the
  // shortest form, so 1e21 prints as "1e+21".
  if (a != 0 && (a < 1e-4 || a >= 1e21)) {
    auto [e2, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    s.assign(buf, e2);
    // Two-digit exponents at least ("1e-05").
    auto pos = s.find('e');
    if (pos != std::string::npos && pos + 2 < s.size() + 1) {
      std::string mant = s.substr(0, pos);
      char sign = s[pos + 1];
      std::string digits = s.substr(pos + 2);
      // A one-digit exponent gets a leading zero, so "1e-5" becomes "1e-05".
      if (digits.size() < 2) digits = "0" + digits;
      s = mant + "e" + sign + digits;
    }
  }
  return s;
}

namespace {

// Go's duration text: "0s", "1.5µs", "300ms", "2m0s", "1h2m3.5s".
std::string FormatFraction(uint64_t v, int prec, std::string& digits) {
  // Writes v / 10^prec with trailing zeros dropped; returns the integer part digits.
  std::string frac;
  // print turns true at the first nonzero digit from the right, which drops trailing zeros. With
  // v=1500 and prec=3 the digits read 0, 0, 5, giving ".5" and leaving digits as "1".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  digits = std::to_string(v);
  return frac.empty() ? "" : "." + frac;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating through -(ns+1)+1 keeps the lowest int64 from overflowing. A duration of -2s gives
  // u=2000000000.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Under one second a single unit is chosen by size, and prec moves the decimal point. For 250ms
  // (250000000ns, prec 6) all six fraction digits are zero, so the result is "250ms".
  if (u < 1000000000ull) {
    int prec;
    std::string unit;
    if (u < 1000ull) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ull) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string ip;
    std::string frac = FormatFraction(u, prec, ip);
    out = ip + frac + unit;
  } else {
    std::string ip;
    std::string frac = FormatFraction(u, 9, ip);
    // From one second up, the text is whole seconds plus a fraction. 1h2m3.5s is 3723500000000ns:
    // frac is ".5" and secs is 3723, which splits into 3 seconds, 62 minutes (printed as 2m) and 1
    // hour.
    uint64_t secs = std::stoull(ip);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    // Minutes and hours appear only when nonzero, but the seconds field is always kept, as in
    // "5m0s".
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace fmtdetail {
namespace {

// A width or precision of -1 means it was not given.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned, so bytes from 0x80 up pass through unchanged. Other control bytes
  // and 0x7f become a backslash, an x and two hex digits.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += HexDigit(c >> 4);
          out += HexDigit(c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Hex(uint64_t v, bool upper) {
  // Digits are prepended from the lowest nibble up. Zero needs its own case because the loop would
  // not run for it.
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), HexDigit(static_cast<unsigned>(v & 15), upper));
    v >>= 4;
  }
  return s;
}

std::string Binary(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  }
  return s;
}

// Gives the %v text of an argument. kOther values go through their type-erased print function,
// which receives plus so that records can show their field names.
std::string DefaultForm(const Arg& a, bool plus) {
  switch (a.kind) {
    case Arg::Kind::kString: return std::string(a.str);
    case Arg::Kind::kInt: return std::to_string(a.i);
    case Arg::Kind::kUint: return std::to_string(a.u);
    case Arg::Kind::kFloat: return FloatString(a.f);
    case Arg::Kind::kBool: return a.b ? "true" : "false";
    case Arg::Kind::kError: return a.err->Message();
    case Arg::Kind::kNil: return "<nil>";
    case Arg::Kind::kOther: {
      std::string out;
      a.print(out, a.obj, plus);
      return out;
    }
  }
  return {};
}

std::string BadVerb(const Spec& s, const Arg& a) {
  return std::string("%!") + s.verb + "(" + a.typeName + "=" + DefaultForm(a, false) + ")";
}

// Signed integer text with sign handling, so that zero padding goes after the sign.
void Pad(std::string& out, std::string body, const Spec& s, bool numeric) {
  // Text at least as wide as the width, or with no width given, is appended unpadded.
  if (s.width < 0 || static_cast<int>(body.size()) >= s.width) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(s.width) - body.size();
  // Left alignment wins when the minus and zero flags are both set.
  if (s.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && numeric) {
    // Zeros go between the sign and the digits, so -42 at width 5 gives -0042.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string IntText(const Arg& a, const Spec& s, int base, bool upper) {
  bool neg = a.kind == Arg::Kind::kInt && a.i < 0;
  uint64_t mag = a.kind == Arg::Kind::kInt ? (neg ? static_cast<uint64_t>(-(a.i + 1)) + 1 : static_cast<uint64_t>(a.i)) : a.u;
  std::string digits = base == 10 ? std::to_string(mag) : base == 16 ? Hex(mag, upper) : Binary(mag);
  // Precision is a minimum digit count: 7 at precision 3 gives 007, and the 0x prefix or sign is
  // added afterwards.
  if (s.prec >= 0 && static_cast<int>(digits.size()) < s.prec) digits.insert(0, static_cast<size_t>(s.prec) - digits.size(), '0');
  if (s.sharp && base == 16) digits = (upper ? "0X" : "0x") + digits;
  // At most one sign character is added: a minus for negatives, otherwise + with the plus flag,
  // otherwise a space with the space flag.
  if (neg) return "-" + digits;
  if (s.plus) return "+" + digits;
  if (s.space) return " " + digits;
  return digits;
}

std::string FloatText(double v, const Spec& s, char verb) {
  int prec = s.prec;
  std::string f = "%";
  if (s.plus) f += '+';
  // %g with no precision uses the shortest round-trip form. The other verbs default to six digits
  // and are rendered by snprintf, with the plus flag carried over.
  if (verb == 'g' && prec < 0) return FloatString(v);
  if (prec < 0) prec = 6;
  f += "." + std::to_string(prec) + verb;
  char buf[512];
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  return buf;
}

bool IsInteger(const Arg& a) { return a.kind == Arg::Kind::kInt || a.kind == Arg::Kind::kUint; }

void FormatOne(std::string& out, const Spec& s, const Arg& a, std::vector<const Error*>* wrapped) {
  switch (s.verb) {
    case 'v':
      // For %v, %T, %s and %q, numeric is false, so a 0 flag pads with spaces.
      Pad(out, DefaultForm(a, s.plus), s, false);
      return;
    case 'T':
      Pad(out, a.typeName, s, false);
      return;
    case 's':
      if (IsInteger(a) || a.kind == Arg::Kind::kFloat || a.kind == Arg::Kind::kBool) {
        out += BadVerb(s, a);
        return;
      }
      Pad(out, DefaultForm(a, false), s, false);
      return;
    case 'q':
      Pad(out, Quote(DefaultForm(a, false)), s, false);
      return;
    case 'w':
      if (a.kind == Arg::Kind::kError) {
        // Sprintf passes a null vector, so only Errorf records the error here.
        if (wrapped) wrapped->push_back(a.err);
        Pad(out, a.err->Message(), s, false);
      } else if (a.kind == Arg::Kind::kNil) {
        out += "%!w(<nil>)";
      } else {
        out += BadVerb(s, a);
      }
      return;
    case 't':
      if (a.kind != Arg::Kind::kBool) {
        out += BadVerb(s, a);
        return;
      }
      Pad(out, a.b ? "true" : "false", s, false);
      return;
    case 'd':
      if (!IsInteger(a)) {
        // kOther values, such as enums, print their default form. For an enum without ToString,
        // that form is its underlying integer.
        if (a.kind == Arg::Kind::kOther) Pad(out, DefaultForm(a, false), s, false);
        else out += BadVerb(s, a);
        return;
      }
      Pad(out, IntText(a, s, 10, false), s, true);
      return;
    case 'b':
      if (!IsInteger(a)) {
        out += BadVerb(s, a);
        return;
      }
      Pad(out, IntText(a, s, 2, false), s, true);
      return;
    case 'x':
    case 'X': {
      const bool upper = s.verb == 'X';
      if (IsInteger(a)) {
        Pad(out, IntText(a, s, 16, upper), s, true);
      } else if (a.kind == Arg::Kind::kString || a.kind == Arg::Kind::kError) {
        // Each byte of a text or an error message becomes two hex digits, so "hi" gives 6869.
        std::string text = DefaultForm(a, false), h;
        for (unsigned char c : text) {
          std::string d = Hex(c, upper);
          h += d.size() == 1 ? "0" + d : d;
        }
        Pad(out, h, s, false);
      } else {
        out += BadVerb(s, a);
      }
      return;
    }
    case 'c':
      if (!IsInteger(a)) {
        out += BadVerb(s, a);
        return;
      }
      Pad(out, std::string(1, static_cast<char>(a.kind == Arg::Kind::kInt ? a.i : static_cast<int64_t>(a.u))), s, false);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      double v;
      // Integers are converted to double so the float verbs accept them. %F reaches snprintf as f.
      if (a.kind == Arg::Kind::kFloat) v = a.f;
      else if (a.kind == Arg::Kind::kInt) v = static_cast<double>(a.i);
      else if (a.kind == Arg::Kind::kUint) v = static_cast<double>(a.u);
      else {
        out += BadVerb(s, a);
        return;
      }
      Pad(out, FloatText(v, s, s.verb == 'F' ? 'f' : s.verb), s, true);
      return;
    }
    default:
      out += BadVerb(s, a);
  }
}

}  // namespace

std::string Format(std::string_view f, std::span<const Arg> args, std::vector<const Error*>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A % as the last character ends the output with %!(NOVERB).
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec s;
    size_t j = i + 1;
    // Flags come first, in any order, and a 0 here is a flag. Digits after the flags form the
    // width, so %02X is the zero flag, width 2 and verb X.
    for (; j < f.size(); ++j) {
      char fl = f[j];
      if (fl == '-') s.minus = true;
      else if (fl == '+') s.plus = true;
      else if (fl == '#') s.sharp = true;
      else if (fl == '0') s.zero = true;
      else if (fl == ' ') s.space = true;
      else break;
    }
    if (j < f.size() && f[j] >= '0' && f[j] <= '9') {
      s.width = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') s.width = s.width * 10 + (f[j++] - '0');
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      // A dot with no digits after it means precision zero.
      s.prec = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') s.prec = s.prec * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[j];
    i = j;
    // %% prints a percent sign and consumes no argument.
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + s.verb + "(MISSING)";
      continue;
    }
    FormatOne(out, s, args[next++], wrapped);
  }
  // Arguments left unused are listed after the text with their type names, for example %!(EXTRA
  // int=1).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].typeName + "=" + DefaultForm(args[k], false);
    }
    out += ")";
  }
  return out;
}

}  // namespace fmtdetail
}  // namespace morvath
