#include "Common/fs/xml.h"

#include <pugixml.hpp>

#include <sstream>
#include <string>
#include <utility>

#include "Common/text/ascii.h"
#include "Common/text/single_byte.h"
#include "Types/format.h"

namespace morvath::common::fs {

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding that the declaration at the start of a file of ASCII-compatible
// bytes names; empty when there is none to read (a byte-order mark, UTF-16
// bytes or no declaration leave the choice to the parser).
std::string DeclaredEncoding(std::string_view bytes) {
  if (!bytes.starts_with("<?xml") || bytes.size() < 6 || !IsXmlSpace(bytes[5])) return "";
  const size_t end = bytes.find("?>");
  if (end == std::string_view::npos) return "";
  const std::string_view declaration = bytes.substr(0, end);
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos || !IsXmlSpace(declaration[at - 1])) return "";
  at += 8;
  while (at < declaration.size() && IsXmlSpace(declaration[at])) ++at;
  if (at == declaration.size() || declaration[at] != '=') return "";
  ++at;
  while (at < declaration.size() && IsXmlSpace(declaration[at])) ++at;
  if (at == declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return "";
  const size_t close = declaration.find(declaration[at], at + 1);
  if (close == std::string_view::npos) return "";
  return std::string(declaration.substr(at + 1, close - at - 1));
}

}  // namespace

Status ParseXml(pugi::xml_document& doc, std::string_view bytes, std::string_view name) {
  // The parser itself reads UTF-8, UTF-16 and Latin-1 only: it would take the
  // bytes of any other encoding for UTF-8 and keep them so, and a writer then
  // had a document whose bytes its declaration does not describe. The
  // character sets of one byte a character are read into UTF-8 here (the
  // declaration keeps its name, which SerializeXml replaces); a file in any
  // other encoding is refused as it stands.
  std::string decoded;
  pugi::xml_encoding encoding = pugi::encoding_auto;
  if (const std::string declared = DeclaredEncoding(bytes);
      !declared.empty() && !morvath::common::text::EqualFold(declared, "utf-8") &&
      !morvath::common::text::EqualFold(declared, "utf8") && !morvath::common::text::EqualFold(declared, "utf-16") &&
      !morvath::common::text::EqualFold(declared, "utf16")) {
    if (!morvath::common::text::IsSingleByteCharset(declared)) {
      return Fail(Error(Sprintf("failed to parse XML file %s: its declaration names the encoding %q, which cannot be "
                                "read (save it as UTF-8, UTF-16, windows-1252 or ISO-8859)",
                                std::string(name), declared)));
    }
    auto text = morvath::common::text::DecodeSingleByte(declared, bytes);
    if (!text) return Fail(Error(Sprintf("failed to parse XML file %s: %s", std::string(name), text.error().Message())));
    decoded = std::move(*text);
    bytes = decoded;
    encoding = pugi::encoding_utf8;
  }
  try {
    pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(),
                                               pugi::parse_default | pugi::parse_declaration, encoding);
    if (!r) {
      return Fail(Error(Sprintf("failed to parse XML file %s: %s at offset %d", std::string(name),
                                std::string(r.description()), static_cast<int64_t>(r.offset))));
    }
  } catch (const std::exception& e) {
    return Fail(Error(Sprintf("failed to parse XML file %s: %s", std::string(name), std::string(e.what()))));
  }
  return Ok();
}

std::string SerializeXml(const pugi::xml_document& doc) {
  std::ostringstream out;
  pugi::xml_node declaration = doc.first_child();
  if (declaration.type() != pugi::node_declaration) declaration = pugi::xml_node();
  const std::string_view encoding = declaration.attribute("encoding").value();
  // A reader takes the declaration's word for the encoding: a document that
  // says UTF-16 goes out in UTF-16 (little-endian, after its byte-order
  // mark, as Windows writes it), any other in UTF-8, declared as such where
  // the declaration named another encoding (one that may not even hold
  // every character of the document). ParseXml has read a document of
  // another encoding into Unicode, so its texts are written as they read.
  if (morvath::common::text::EqualFold(encoding, "utf-16")) {
    doc.save(out, "  ", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf16_le);
  } else if (encoding.empty() || morvath::common::text::EqualFold(encoding, "utf-8")) {
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  } else {
    pugi::xml_document copy;
    copy.reset(doc);
    copy.first_child().attribute("encoding").set_value("utf-8");
    copy.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  }
  return out.str();
}

std::string FirstChildText(const pugi::xml_node& element) {
  pugi::xml_node child = element.first_child();
  if (child && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)) {
    return child.value();
  }
  return "";
}

}  // namespace morvath::common::fs
