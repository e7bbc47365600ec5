#include "Common/fs/xml.h"

#include <pugixml.hpp>

#include <sstream>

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
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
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
