/*
 * Builds and reads the dynamic document values declared in Types/value.h. Each factory fills the
 * variant of a default (null) Value with one alternative. Find walks an object's members in stored
 * order and Set builds on it, first turning any non-object into an empty object. TypeName and
 * ToString give the %T and %v text forms, with ToString recursing into arrays and objects.
 */
#include "Types/value.h"

#include <algorithm>

#include "Types/format.h"

namespace morvath {

Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.v_ = i;
  return v;
}
Value Value::Uint(uint64_t u) {
  Value v;
  v.v_ = u;
  return v;
}
Value Value::Float(double d) {
  Value v;
  v.v_ = d;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}
Value Value::MakeArray(Array a) {
  Value v;
  v.v_ = std::move(a);
  return v;
}
Value Value::MakeObject(Object o) {
  Value v;
  v.v_ = std::move(o);
  return v;
}

// Int and Uint become double, so magnitudes above 2^53 can lose precision; null, bool, string,
// array and object give 0.
double Value::AsNumber() const {
  switch (kind()) {
    case Kind::kInt: return static_cast<double>(AsInt());
    case Kind::kUint: return static_cast<double>(AsUint());
    case Kind::kFloat: return AsFloat();
    default: return 0;
  }
}

// Linear scan, so when a key appears twice the first member is returned.
const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  for (const auto& [k, v] : AsObject())
    if (k == key) return &v;
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  // The cast is sound because this overload is reached only through a non-const object.
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::Set(std::string key, Value v) {
  // Any earlier content is discarded: Set("a", x) on Int(5) leaves the object {a: x}.
  if (!IsObject()) v_ = Object{};
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  auto& obj = AsObject();
  obj.emplace_back(std::move(key), std::move(v));
  return obj.back().second;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kArray: return "[]interface {}";
    case Kind::kObject: return "map[string]interface {}";
  }
  return "<nil>";
}

std::string Value::ToString() const {
  switch (kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(AsInt());
    case Kind::kUint: return std::to_string(AsUint());
    case Kind::kFloat: return FloatString(AsFloat());
    case Kind::kString: return AsString();
    // Elements are separated by one blank: Int(1) and String("x") print "[1 x]".
    case Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : AsArray()) {
        if (!first) out += ' ';
        first = false;
        out += e.ToString();
      }
      return out + "]";
    }
    case Kind::kObject: {
      // Keys sorted, as maps print.
      std::vector<std::pair<std::string, Value>> sorted(AsObject().begin(), AsObject().end());
      // The copy is sorted, so stored member order stays unchanged; the stable sort keeps
      // duplicate keys in stored order. For example, {b:1, a:2} prints "map[a:2 b:1]".
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + e.ToString();
      }
      return out + "]";
    }
  }
  return {};
}

}  // namespace morvath
