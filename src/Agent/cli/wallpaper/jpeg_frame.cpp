#include "Agent/cli/wallpaper/jpeg_frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "Types/format.h"

namespace morvath::agent::cli::wallpaper {
namespace {

constexpr uint8_t kFill = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kHuffmanTables = 0xC4;
// A Huffman table has codes of 1 to 16 bits, at most 256 of them: the decoder
// keeps its symbols in arrays of that size.
constexpr int kMaxHuffmanCodes = 256;

bool IsFrameHeader(uint8_t m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; }
bool IsRestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }
// Segments that the decoder reads or skips: quantisation tables, restart
// interval, number of lines, application data and comments.
bool IsOtherSegment(uint8_t m) { return m == 0xDB || m == 0xDD || m == 0xDC || (m >= 0xE0 && m <= 0xEF) || m == 0xFE; }

Error NotDecodable(std::string_view why) { return Error(std::string(why)); }

// The tables of one segment, each a class and slot byte, 16 counts of codes
// by length and then that many symbols, must fill the segment exactly.
Status CheckHuffmanTables(const uint8_t* body, size_t size) {
  size_t at = 0;
  while (at < size) {
    if (size - at < 17) return Fail(NotDecodable("a Huffman table does not fit in its segment"));
    int codes = 0;
    for (size_t i = at + 1; i < at + 17; ++i) codes += body[i];
    if (codes > kMaxHuffmanCodes)
      return Fail(Errorf("a Huffman table holds %d codes, more than %d", codes, kMaxHuffmanCodes));
    if (size - at - 17 < static_cast<size_t>(codes))
      return Fail(NotDecodable("a Huffman table does not fit in its segment"));
    at += 17 + static_cast<size_t>(codes);
  }
  return Ok();
}

Result<JpegFrame> ReadFrameHeader(uint8_t marker, const uint8_t* body, size_t size) {
  // Precision, height, width, the component count, then per component its id,
  // sampling factors and quantisation table.
  if (size < 6) return Fail(NotDecodable("the frame header is not valid"));
  const int count = body[5];
  if ((count != 1 && count != 3 && count != 4) || size != 6 + 3 * static_cast<size_t>(count))
    return Fail(NotDecodable("the frame header is not valid"));
  JpegFrame frame;
  frame.Progressive = marker == 0xC2;
  frame.Height = body[1] << 8 | body[2];
  frame.Width = body[3] << 8 | body[4];
  for (int c = 0; c < count; ++c) {
    const uint8_t factors = body[6 + 3 * c + 1];
    const JpegFrame::Sampling sampling{factors >> 4, factors & 0x0F};
    if (sampling.H < 1 || sampling.H > 4 || sampling.V < 1 || sampling.V > 4)
      return Fail(NotDecodable("the frame header is not valid"));
    frame.Components.push_back(sampling);
  }
  return frame;
}

}  // namespace

Result<JpegFrame> ReadJpegFrame(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  auto cutShort = [] { return Fail(NotDecodable("the file ends before its end marker")); };

  size_t at = 0;
  while (at < size && p[at] == kFill) ++at;
  if (at == 0 || at == size || p[at] != kStartOfImage) return Fail(NotDecodable("the file has no start marker"));
  ++at;

  std::optional<JpegFrame> frame;
  for (;;) {
    // A marker is a byte FF, any further fill bytes FF and its code; the
    // decoder passes over other bytes before one.
    while (at < size && p[at] != kFill) ++at;
    while (at < size && p[at] == kFill) ++at;
    if (at == size) return cutShort();
    const uint8_t marker = p[at++];
    if (marker == kEndOfImage) {
      if (!frame) return Fail(NotDecodable("the file has no frame header"));
      return std::move(*frame);
    }
    if (!IsFrameHeader(marker) && marker != kHuffmanTables && marker != kStartOfScan && !IsOtherSegment(marker))
      return Fail(Errorf("the file holds a marker of a kind that is not decoded (0x%02X)", marker));

    if (size - at < 2) return cutShort();
    const size_t length = static_cast<size_t>(p[at]) << 8 | p[at + 1];
    if (length < 2)
      return Fail(Errorf("a segment's length, %d, is less than the 2 bytes of the length itself", length));
    if (length > size - at) return cutShort();
    const uint8_t* body = p + at + 2;
    const size_t bodySize = length - 2;
    at += length;

    if (IsFrameHeader(marker)) {
      if (frame) return Fail(NotDecodable("the file has more than one frame header"));
      auto read = ReadFrameHeader(marker, body, bodySize);
      if (!read) return Fail(read.error());
      frame = std::move(*read);
    } else if (marker == kHuffmanTables) {
      if (auto s = CheckHuffmanTables(body, bodySize); !s) return Fail(s.error());
    } else if (marker == kStartOfScan) {
      if (!frame) return Fail(NotDecodable("a scan comes before the frame header"));
      // The entropy-coded data: FF 00 stands for a data byte FF, and restart
      // markers belong to it; any other marker ends it.
      for (;;) {
        while (at < size && p[at] != kFill) ++at;
        size_t code = at;
        while (code < size && p[code] == kFill) ++code;
        if (code == size) return cutShort();
        if (p[code] != 0 && !IsRestart(p[code])) break;
        at = code + 1;
      }
    }
  }
}

}  // namespace morvath::agent::cli::wallpaper
