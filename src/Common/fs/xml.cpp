#include "Common/fs/xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "Common/text/ascii.h"
#include "Common/text/single_byte.h"
#include "Common/text/utf.h"
#include "Types/format.h"

namespace morvath::common::fs {

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding that the declaration at the start of a file of ASCII-compatible
// bytes (after a UTF-8 byte-order mark, if any) names; empty when there is
// none to read (UTF-16 bytes or no declaration leave the choice to the
// parser).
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

bool IsUtf(std::string_view encoding) {
  using morvath::common::text::EqualFold;
  return EqualFold(encoding, "utf-8") || EqualFold(encoding, "utf8") || EqualFold(encoding, "utf-16") ||
         EqualFold(encoding, "utf16");
}

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The offset of the first byte that does not begin a valid UTF-8 sequence.
std::optional<size_t> FirstInvalidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t at = i;
    char32_t cp;
    if (!morvath::common::text::NextUtf8(bytes, i, cp)) return at;
  }
  return std::nullopt;
}

}  // namespace

Status ParseXml(pugi::xml_document& doc, std::string_view bytes, std::string_view name) {
  // The parser itself reads UTF-8, UTF-16 and Latin-1 only: it would take the
  // bytes of any other encoding for UTF-8 and keep them so, and a writer then
  // had a document whose bytes its declaration does not describe. The
  // character sets of one byte a character are read into UTF-8 here (the
  // declaration keeps its name, which SerializeXml replaces); a file in any
  // other encoding, or whose bytes are not what it says they are, is refused
  // as it stands.
  auto fail = [&name](const std::string& why) {
    return Fail(Error(Sprintf("failed to parse XML file %s: %s", std::string(name), why)));
  };
  // Other readers take the declaration after a UTF-8 byte-order mark at its
  // word, so it is read there too.
  constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
  const bool utf8Mark = bytes.starts_with(kUtf8Mark);
  const std::string_view body = utf8Mark ? bytes.substr(kUtf8Mark.size()) : bytes;
  std::string decoded;
  pugi::xml_encoding encoding = pugi::encoding_auto;
  if (const std::string declared = DeclaredEncoding(body); !declared.empty() && !IsUtf(declared)) {
    if (!morvath::common::text::IsSingleByteCharset(declared)) {
      return fail(Sprintf("its declaration names the encoding %q, which cannot be read (save it as UTF-8, UTF-16, "
                          "windows-1252 or ISO-8859)",
                          declared));
    }
    // Bytes that are valid UTF-8 beyond ASCII read as other texts in the
    // declared set: which of the two was meant cannot be told, and a guess
    // would write the other one back.
    if (utf8Mark && !IsAscii(body) && !FirstInvalidUtf8(body)) {
      return fail(Sprintf("it starts with a UTF-8 byte-order mark, its declaration names the encoding %q, and its "
                          "text reads differently in the two (save it in one encoding, declared as such)",
                          declared));
    }
    auto text = morvath::common::text::DecodeSingleByte(declared, body, bytes.size() - body.size());
    if (!text) return fail(text.error().Message());
    decoded = std::move(*text);
    encoding = pugi::encoding_utf8;
  }
  const std::string_view input = encoding == pugi::encoding_utf8 ? std::string_view(decoded) : bytes;
  try {
    pugi::xml_parse_result r = doc.load_buffer(input.data(), input.size(),
                                               pugi::parse_default | pugi::parse_declaration, encoding);
    if (!r) {
      return fail(Sprintf("%s at offset %d", std::string(r.description()), static_cast<int64_t>(r.offset)));
    }
    // The parser keeps the bytes of what it reads as UTF-8 as they are: an
    // invalid sequence would be written back as it came, under a
    // declaration of UTF-8.
    if (r.encoding == pugi::encoding_utf8 && encoding == pugi::encoding_auto) {
      if (auto at = FirstInvalidUtf8(body)) {
        doc.reset();
        const size_t offset = *at + (bytes.size() - body.size());
        return fail(Sprintf("it is read as UTF-8, but the byte 0x%02X at offset %d is not valid UTF-8 (save it as "
                            "UTF-8, or declare the encoding it is in)",
                            static_cast<int>(static_cast<unsigned char>(bytes[offset])), static_cast<int64_t>(offset)));
      }
    }
  } catch (const std::exception& e) {
    return fail(e.what());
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
