// The WMI query mapper: result objects (document values keyed by property
// name) -> records, through each record's field list. WMI property names are
// case-insensitive, so a field finds its property by exact name first and
// then without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Common/record/record_value.h"
#include "Types/error.h"
#include "Types/record.h"
#include "Types/value.h"

namespace morvath::sys::wmi {

// The property of `row` named `name`, or nullptr.
const Value* FindProperty(const Value& row, std::string_view name);

// The record's field names in declaration order: the properties a query
// built from it selects.
template <Record T>
std::vector<std::string> FieldNames() {
  std::vector<std::string> names;
  std::apply([&](const auto&... fs) { (names.emplace_back(fs.name), ...); }, T::Fields());
  return names;
}

// "SELECT a, b FROM Class where..." with the record's fields; an empty WHERE
// clause leaves a trailing blank.
std::string BuildQuery(const std::vector<std::string>& fields, std::string_view className,
                       std::string_view where);

template <Record T>
std::string BuildQuery(std::string_view where = {}) {
  return BuildQuery(FieldNames<T>(), T::kWmiClass, where);
}

// Fills `out` from one result object; a value that does not fit its field is
// an error.
template <Record T>
Status MapRow(const Value& row, T& out) {
  if (!row.IsObject()) return Fail(Error("WMI result row is not an object"));
  Value::Object byKey;
  std::apply(
      [&](const auto&... fs) {
        auto one = [&](const auto& f) {
          // A property the object lacks reads as null: every Windows
          // version has the selected ones, older ones and stand-ins may not.
          const Value* v = FindProperty(row, f.name);
          byKey.emplace_back(std::string(f.Key()), v ? *v : Value());
        };
        (one(fs), ...);
      },
      T::Fields());
  return morvath::common::record::FromValue(Value::MakeObject(std::move(byKey)), out);
}

// Fills a fresh list, one record per row; on error the list is left empty.
template <Record T>
Status MapRows(const std::vector<Value>& rows, std::vector<T>& out) {
  out.clear();
  std::vector<T> result;
  result.reserve(rows.size());
  for (const Value& row : rows) {
    T rec{};
    if (auto s = MapRow(row, rec); !s) return s;
    result.push_back(std::move(rec));
  }
  out = std::move(result);
  return Ok();
}

// WQL string values: backslashes and both quote characters are escaped, so a
// value can never end its literal or change the query.
std::string EscapeWqlString(std::string_view value);
// The value as a single-quoted WQL literal ('...').
std::string QuoteWqlString(std::string_view value);

}  // namespace morvath::sys::wmi
