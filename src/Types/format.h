// printf-style messages with the verbs the agent's texts use:
//   %v  default text form       %+v  the same with the field names of records
//   %s  text                    %q   quoted text
//   %d  decimal integer         %x %X hexadecimal (integers, or the bytes of a text)
//   %t  true/false              %T   the name of the value's type
//   %w  an error's message; in Errorf it also keeps the error as a cause
//   %f %e %g floats, %b binary, %c character, %% a percent sign
// with the flags "-+# 0", a width and a precision (%02X, %-10s, %.2f).
// Default forms: texts as they are, numbers in decimal, an error its message,
// a record "{a b}" ("{A:a B:b}" with %+v), a list "[a b]", a map "map[k:v]",
// an empty optional "<nil>", a type with a ToString() member through it.
// StructToString and SliceToString give the other text form of records and
// lists, "{A: b, C: 3}" and "[a, b]", which records' ToString members use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Types/error.h"
#include "Types/record.h"

namespace morvath {

// Go-style duration text ("1.5s", "2m0s", "300ms").
std::string DurationString(std::chrono::nanoseconds d);
// Shortest round-trip text of a float, as %v prints it.
std::string FloatString(double v);

// The hexadecimal digit of the low four bits of `v`: 0-9, then a-f (A-F
// when `upper`).
constexpr char HexDigit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 15];
}
// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace fmtdetail {

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept HasToString = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasDynamicTypeName = requires(const T& t) {
  { t.TypeName() } -> std::convertible_to<std::string>;
};

template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } &&
                  requires(const T& t) { t.begin(); t.end(); };

template <class T>
concept ListLike = !StringLike<T> && !MapLike<T> && requires(const T& t) {
  t.begin();
  t.end();
  typename T::value_type;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The containers a record field can hold: a list, and a mapping keyed by text.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
void Print(std::string& out, const T& v, bool plus);

template <class T>
std::string TypeName(const T& v);

template <class T>
void Print(std::string& out, const T& v, bool plus) {
  if constexpr (StringLike<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_enum_v<T> && !HasToString<T>) {
    out += std::to_string(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += FloatString(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v.Message();
  } else if constexpr (IsDuration<T>::value) {
    out += DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (HasToString<T>) {
    out += v.ToString();
  } else if constexpr (IsOptional<T>::value) {
    if (v) Print(out, *v, plus);
    else out += "<nil>";
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    ForEachField(v, [&](const auto& f, const auto& m) {
      if (!first) out += ' ';
      first = false;
      if (plus) {
        out += f.name;
        out += ':';
      }
      Print(out, m, plus);
    });
    out += '}';
  } else if constexpr (MapLike<T>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      Print(out, k, plus);
      out += ':';
      Print(out, val, plus);
    }
    out += ']';
  } else if constexpr (ListLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      Print(out, e, plus);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

template <class T>
std::string StaticTypeName() {
  if constexpr (StringLike<T>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, char>) return "uint8";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_integral_v<T>) return "uint" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (IsDuration<T>::value) return "time.Duration";
  else if constexpr (requires { T::kTypeName; }) return std::string(T::kTypeName);
  else if constexpr (IsOptional<T>::value) return "*" + StaticTypeName<typename T::value_type>();
  else if constexpr (MapLike<T>) return "map[" + StaticTypeName<typename T::key_type>() + "]" + StaticTypeName<typename T::mapped_type>();
  else if constexpr (ListLike<T>) return "[]" + StaticTypeName<typename T::value_type>();
  else return "struct";
}

template <class T>
std::string TypeName(const T& v) {
  if constexpr (std::is_same_v<T, Error>) return v.Kind();
  else if constexpr (HasDynamicTypeName<T>) return v.TypeName();
  else if constexpr (IsOptional<T>::value) return v ? TypeName(*v) : "<nil>";
  else return StaticTypeName<T>();
}

struct Arg {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kNil, kOther };
  Kind kind = Kind::kOther;
  std::string_view str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const Error* err = nullptr;
  const void* obj = nullptr;
  void (*print)(std::string&, const void*, bool) = nullptr;
  std::string typeName;
};

template <class T>
void PrintErased(std::string& out, const void* p, bool plus) {
  Print(out, *static_cast<const T*>(p), plus);
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  a.typeName = TypeName(v);
  if constexpr (StringLike<T>) {
    a.kind = Arg::Kind::kString;
    a.str = std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> && std::is_signed_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::kFloat;
    a.f = v;
  } else if constexpr (std::is_same_v<T, Error>) {
    a.kind = Arg::Kind::kError;
    a.err = &v;
  } else if constexpr (std::is_same_v<T, MaybeError>) {
    if (v) {
      a.kind = Arg::Kind::kError;
      a.err = &*v;
    } else {
      a.kind = Arg::Kind::kNil;
    }
  } else {
    a.obj = &v;
    a.print = &PrintErased<T>;
  }
  return a;
}

// Formats `format` with `args`; the errors that %w consumed are appended to `wrapped`.
std::string Format(std::string_view format, std::span<const Arg> args,
                   std::vector<const Error*>* wrapped);

}  // namespace fmtdetail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)..., fmtdetail::Arg{}};
  return fmtdetail::Format(format, std::span(list, sizeof...(A)), nullptr);
}

// An error with the formatted text; every error formatted with %w becomes a cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)..., fmtdetail::Arg{}};
  std::vector<const Error*> wrapped;
  Error e(fmtdetail::Format(format, std::span(list, sizeof...(A)), &wrapped));
  if (!wrapped.empty()) e.SetKind(wrapped.size() == 1 ? "*fmt.wrapError" : "*fmt.wrapErrors");
  for (const Error* w : wrapped) e.AddCause(*w);
  return e;
}

// The default text form of any value, as %v prints it.
template <class T>
std::string ToText(const T& v) {
  std::string out;
  fmtdetail::Print(out, v, false);
  return out;
}

namespace fmtdetail {
template <class T>
void AppendListElement(std::string& out, const T& v) {
  if constexpr (IsOptional<T>::value) {
    // An absent value of an open field prints nothing.
    if (v) AppendListElement(out, *v);
  } else {
    out += ToText(v);
  }
}
}  // namespace fmtdetail

// The text forms of records and lists (what a record's ToString/String gives):
// "[a, b, c]": each element's default form, "[]" for an empty list.
template <class List>
std::string SliceToString(const List& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ", ";
    first = false;
    fmtdetail::AppendListElement(out, e);
  }
  out += ']';
  return out;
}

// "{A: b, C: 3}": every field in declaration order, lists through SliceToString.
template <Record T>
std::string StructToString(const T& rec) {
  std::string out = "{";
  bool first = true;
  ForEachField(rec, [&](const auto& f, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    if constexpr (fmtdetail::ListLike<M> && !fmtdetail::HasToString<M>) {
      out += SliceToString(m);
    } else {
      fmtdetail::AppendListElement(out, m);
    }
  });
  out += '}';
  return out;
}

}  // namespace morvath
