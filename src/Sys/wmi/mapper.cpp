/*
 * Looks up result properties by name and builds WQL text with escaped string literals, for the
 * templates that map query rows to records.
 */
#include "Sys/wmi/mapper.h"

#include "Common/text/ascii.h"

namespace morvath::sys::wmi {

const Value* FindProperty(const Value& row, std::string_view name) {
  if (!row.IsObject()) return nullptr;
  // An exact key match wins. Otherwise the first key equal without regard to case, in object
  // order, is returned; a non-object row yields nullptr.
  if (const Value* exact = row.Find(name)) return exact;
  for (const auto& [key, value] : row.AsObject())
    if (morvath::common::text::EqualFold(key, name)) return &value;
  return nullptr;
}

std::string BuildQuery(const std::vector<std::string>& fields, std::string_view className, std::string_view where) {
  std::string q = "SELECT ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) q += ", ";
    q += fields[i];
  }
  q += " FROM ";
  q += className;
  q += ' ';
  q += where;
  return q;
}

std::string EscapeWqlString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Each backslash or quote gets a backslash before it: O'Neil becomes O\'Neil, so the quote no
    // longer closes the literal.
    if (c == '\\' || c == '\'' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string QuoteWqlString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  out += EscapeWqlString(value);
  out += '\'';
  return out;
}

}  // namespace morvath::sys::wmi
