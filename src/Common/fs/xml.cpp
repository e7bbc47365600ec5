#include "Common/fs/xml.h"

#include <pugixml.hpp>

#include <sstream>

#include "Common/text/ascii.h"
#include "Types/format.h"

namespace morvath::common::fs {

Status ParseXml(pugi::xml_document& doc, std::string_view bytes, std::string_view name) {
  try {
    pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(),
                                               pugi::parse_default | pugi::parse_declaration);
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
  // every character of the document).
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
