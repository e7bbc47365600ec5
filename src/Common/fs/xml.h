// The XML half of the file-system facade, shared by its implementations so
// that the XML library stays behind one source file.
#pragma once

#include <string>
#include <string_view>

#include "Types/error.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace morvath::common::fs {

// Parses bytes into doc; name goes into the error text. A file in an
// encoding of one byte a character (windows-1252, ISO-8859, US-ASCII) is read
// into Unicode by its declaration, after a UTF-8 byte-order mark too (unless
// its bytes are valid UTF-8 beyond ASCII, which the two read differently);
// one that declares any other encoding than UTF-8 and UTF-16, or that is read
// as UTF-8 and is not valid UTF-8, is refused.
Status ParseXml(pugi::xml_document& doc, std::string_view bytes, std::string_view name);
// The document as bytes in the encoding its declaration names: UTF-16
// (little-endian, with a byte-order mark) for "utf-16", otherwise UTF-8, the
// declaration then saying so; two-blank indentation.
std::string SerializeXml(const pugi::xml_document& doc);
// The element's first child's text when that child is character data;
// otherwise the empty text.
std::string FirstChildText(const pugi::xml_node& element);

}  // namespace morvath::common::fs
