// Turns the bytes of a text file of unknown encoding into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace morvath::common::fs {

// Valid UTF-8 comes back unchanged (a UTF-8 byte-order mark stays), unless its
// zero bytes all sit at even or all at odd offsets and fill at least half of
// them: that is UTF-16 text of the ASCII range, which is valid UTF-8 byte for
// byte. Otherwise a
// leading byte-order mark picks the decoding and is dropped (EF BB BF: UTF-8
// with bad sequences replaced; FE FF: UTF-16 big-endian; FF FE: UTF-16
// little-endian). Without a mark the text is UTF-16 in the byte order its zero
// bytes show: Windows programs write little-endian, so ASCII-range text has its
// zeros at odd offsets; zeros mostly at even offsets mean big-endian, and a tie
// reads little-endian. Unpaired surrogates and a trailing odd byte become U+FFFD.
std::string DecodeToUtf8(std::string_view bytes);

}  // namespace morvath::common::fs
