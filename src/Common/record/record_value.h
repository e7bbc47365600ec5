// Records <-> document values, driven by each record's field list.
//
// Custom types take part through members:
//   Value ToDocValue() const;               // encoding
//   Status FromDocValue(const Value& v);    // decoding, with its own checks
#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Common/text/ascii.h"
#include "Types/error.h"
#include "Types/format.h"
#include "Types/record.h"
#include "Types/value.h"

namespace morvath::common::record {

// Passed unchanged down every nested FromValue call, so the options apply to records at any depth.
struct DecodeOptions {
  // Refuse object keys that no field names.
  bool rejectUnknownKeys = false;
  // When no key matches a field exactly, take the first that matches it
  // without regard to case.
  bool caseInsensitiveKeys = false;
};

namespace detail {

// ToValue tests this right after the Value case, so a custom encoder wins over every built-in
// form, Record included.
template <class T>
concept HasToDoc = requires(const T& t) {
  { t.ToDocValue() } -> std::same_as<Value>;
};
template <class T>
concept HasFromDoc = requires(T& t, const Value& v) {
  { t.FromDocValue(v) } -> std::same_as<Status>;
};

using fmtdetail::IsStringMap;
using fmtdetail::IsVector;

// Decides omitEmpty. Zero, false, an empty string or container, an unset optional and a null Value
// count as empty; records and other types never do.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (fmtdetail::IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, Value>) return v.IsNull();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else return false;
}

// An exact key wins even when folding is on. Otherwise the first key in object order that matches
// under EqualFold is used; with both "Name" and "name" present, a lookup of "NAME" takes whichever
// comes first.
inline const Value* FindKey(const Value& obj, std::string_view key, bool foldCase) {
  if (const Value* exact = obj.Find(key)) return exact;
  if (!foldCase) return nullptr;
  for (const auto& [k, v] : obj.AsObject())
    if (morvath::common::text::EqualFold(k, key)) return &v;
  return nullptr;
}

// The message reads cannot decode <TypeName> into <want>, followed by (<where>) when a field name
// is known. At top level `where` is empty and the part is left out.
inline Error TypeError(const Value& v, std::string_view want, std::string_view where) {
  std::string msg = "cannot decode " + v.TypeName() + " into " + std::string(want);
  if (!where.empty()) msg += " (" + std::string(where) + ")";
  return Error(msg);
}

}  // namespace detail

template <class T>
Value ToValue(const T& v);

// Declared first so the default arguments live on this declaration only; the definition below must
// not repeat them.
template <class T>
Status FromValue(const Value& v, T& out, const DecodeOptions& opts = {}, std::string_view where = {});

template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (detail::HasToDoc<T>) {
    return v.ToDocValue();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value::String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value::Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value::Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value::Float(v);
  } else if constexpr (fmtdetail::IsOptional<T>::value) {
    // An empty optional encodes as a null Value.
    return v ? ToValue(*v) : Value();
  } else if constexpr (detail::IsVector<T>::value) {
    Value::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToValue(e));
    return Value::MakeArray(std::move(a));
  } else if constexpr (detail::IsStringMap<T>::value) {
    Value::Object o;
    // The object's key order follows the map's iteration order.
    for (const auto& [k, e] : v) o.emplace_back(k, ToValue(e));
    return Value::MakeObject(std::move(o));
  } else if constexpr (Record<T>) {
    Value::Object o;
    ForEachField(v, [&](const auto& f, const auto& m) {
      // A field marked OmitEmpty that holds zero, false, an empty string or container, or nothing
      // is left out of the object entirely.
      if (f.OmitEmpty() && detail::IsEmpty(m)) return;
      o.emplace_back(std::string(f.Key()), ToValue(m));
    });
    return Value::MakeObject(std::move(o));
  } else {
    // The condition depends on T, so the assertion fires only when this branch is instantiated for
    // a type with no form.
    static_assert(sizeof(T) == 0, "no document form for this type");
  }
}

// Null leaves `out` unchanged for strings, bools, numbers and records, but it clears vectors and
// maps and resets optionals. Containers decode into a temporary and assign only on success, so a
// failing element leaves `out` as it was.
template <class T>
Status FromValue(const Value& v, T& out, const DecodeOptions& opts, std::string_view where) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return Ok();
  } else if constexpr (detail::HasFromDoc<T>) {
    // A custom decoder receives the raw value, null included, and does all its own checks; opts
    // and where are not passed on to it.
    return out.FromDocValue(v);
  } else if constexpr (fmtdetail::IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    // The inner value starts value-initialised, not from the current contents of `out`.
    typename T::value_type inner{};
    if (auto s = FromValue(v, inner, opts, where); !s) return s;
    out = std::move(inner);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.IsNull()) return Ok();
    if (!v.IsString()) return Fail(detail::TypeError(v, "string", where));
    out = v.AsString();
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.IsNull()) return Ok();
    if (!v.IsBool()) return Fail(detail::TypeError(v, "bool", where));
    out = v.AsBool();
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.IsNull()) return Ok();
    bool fits = false;
    if (v.IsInt()) {
      const int64_t i = v.AsInt();
      // Range check from int64: -1 into uint32 fails the i >= 0 test, and 300 into int8 fails the
      // maximum test (127).
      if constexpr (std::is_signed_v<T>) fits = i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
      else fits = i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max();
      if (fits) out = static_cast<T>(i);
    } else if (v.IsUint()) {
      const uint64_t u = v.AsUint();
      // A uint64 value needs only the upper bound; 2^63 fits uint64 but not int64.
      fits = u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (fits) out = static_cast<T>(u);
    } else if (v.IsFloat()) {
      const double d = v.AsFloat();
      // T's range as exact doubles: the maximum itself is not one (INT64_MAX
      // rounds up to 2^63), so the bound is the power of two above it,
      // exclusive. A NaN fails the first test.
      constexpr double kEnd = 2.0 * static_cast<double>(std::make_unsigned_t<T>{1} << (std::numeric_limits<T>::digits - 1));
      // Signed types reach down to -kEnd. For int8, digits is 7, so kEnd is 2 * 64 = 128: -128.0
      // fits and 128.0 does not. For uint8, kEnd is 256 and the minimum is 0.
      constexpr double kMin = std::is_signed_v<T> ? -kEnd : 0.0;
      // Fractions fail (3.5 into int), while 3.0 decodes as 3.
      fits = std::trunc(d) == d && d >= kMin && d < kEnd;
      if (fits) out = static_cast<T>(d);
    }
    // A value of any other kind, such as a string, also ends here, because `fits` stays false.
    if (!fits) return Fail(detail::TypeError(v, fmtdetail::StaticTypeName<T>(), where));
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.IsNull()) return Ok();
    if (!v.IsNumber()) return Fail(detail::TypeError(v, "float64", where));
    // No range check is made; casting to a narrower T such as float can lose precision.
    out = static_cast<T>(v.AsNumber());
    return Ok();
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsArray()) return Fail(detail::TypeError(v, fmtdetail::StaticTypeName<T>(), where));
    T result;
    result.reserve(v.AsArray().size());
    for (const auto& e : v.AsArray()) {
      typename T::value_type item{};
      if (auto s = FromValue(e, item, opts, where); !s) return s;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return Ok();
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsObject()) return Fail(detail::TypeError(v, fmtdetail::StaticTypeName<T>(), where));
    T result;
    for (const auto& [k, e] : v.AsObject()) {
      typename T::mapped_type item{};
      if (auto s = FromValue(e, item, opts, where); !s) return s;
      // A repeated key overwrites the earlier one.
      result[k] = std::move(item);
    }
    out = std::move(result);
    return Ok();
  } else if constexpr (Record<T>) {
    // A null record leaves every field of `out` untouched.
    if (v.IsNull()) return Ok();
    if (!v.IsObject()) return Fail(detail::TypeError(v, fmtdetail::StaticTypeName<T>(), where));
    if (opts.rejectUnknownKeys) {
      for (const auto& [k, e] : v.AsObject()) {
        bool known = false;
        // Compares against every field's key, exactly, even when caseInsensitiveKeys is set. With
        // both options on, key "port" for a field keyed "Port" is rejected here before folding is
        // ever tried.
        std::apply([&](const auto&... fs) { ((known = known || fs.Key() == k), ...); }, T::Fields());
        if (!known) return Fail(Error("unknown field \"" + k + "\""));
      }
    }
    Status status = Ok();
    // Fields decode into `out` directly, in field-list order. A missing key leaves its field as it
    // was. The first error skips the remaining fields, but earlier ones are already overwritten.
    // Errors carry the field's name (f.name) as context, although the lookup uses f.Key().
    ForEachField(out, [&](const auto& f, auto& m) {
      if (!status) return;
      if (const Value* fv = detail::FindKey(v, f.Key(), opts.caseInsensitiveKeys)) status = FromValue(*fv, m, opts, f.name);
    });
    return status;
  } else {
    static_assert(sizeof(T) == 0, "no document form for this type");
  }
}

}  // namespace morvath::common::record
