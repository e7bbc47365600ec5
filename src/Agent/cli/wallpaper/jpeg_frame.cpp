#include "Agent/cli/wallpaper/jpeg_frame.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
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
constexpr uint8_t kQuantisationTables = 0xDB;
constexpr uint8_t kRestartInterval = 0xDD;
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

// Each table is a precision and slot byte and 64 values of one byte (precision
// 0) or two (precision 1). The decoder reads a table whole, past the end of a
// segment too short for it, and then takes what follows for markers.
Status CheckQuantisationTables(const uint8_t* body, size_t size) {
  size_t at = 0;
  while (at < size) {
    const int precision = body[at] >> 4;
    if (precision > 1 || (body[at] & 0x0F) > 3)
      return Fail(NotDecodable("a quantisation table has a precision or slot that is not valid"));
    const size_t tableSize = 1 + 64 * static_cast<size_t>(precision + 1);
    if (size - at < tableSize) return Fail(NotDecodable("a quantisation table does not fit in its segment"));
    at += tableSize;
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
    const JpegFrame::Sampling sampling{factors >> 4, factors & 0x0F, body[6 + 3 * c]};
    if (sampling.H < 1 || sampling.H > 4 || sampling.V < 1 || sampling.V > 4)
      return Fail(NotDecodable("the frame header is not valid"));
    frame.Components.push_back(sampling);
  }
  return frame;
}

// One segment as the walk over the file's markers meets it. A scan's coded
// data follows its header, from DataBegin up to DataEnd, the fill byte that
// starts the marker after it.
struct Segment {
  uint8_t Marker = 0;
  const uint8_t* Body = nullptr;
  size_t Size = 0;
  size_t DataBegin = 0;
  size_t DataEnd = 0;
};

// The walk from the start marker to the end marker, the way the decoder goes
// (entropy-coded data runs to the next marker that is not a restart marker).
class MarkerWalk {
 public:
  explicit MarkerWalk(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), size_(bytes.size()) {}

  Status Start() {
    while (at_ < size_ && p_[at_] == kFill) ++at_;
    if (at_ == 0 || at_ == size_ || p_[at_] != kStartOfImage) return Fail(NotDecodable("the file has no start marker"));
    ++at_;
    return Ok();
  }

  // The next segment, or none at the end marker.
  Result<std::optional<Segment>> Next() {
    // A marker is a byte FF, any further fill bytes FF and its code; the
    // decoder passes over other bytes before one.
    while (at_ < size_ && p_[at_] != kFill) ++at_;
    while (at_ < size_ && p_[at_] == kFill) ++at_;
    if (at_ == size_) return CutShort();
    Segment segment;
    segment.Marker = p_[at_++];
    if (segment.Marker == kEndOfImage) return std::optional<Segment>();
    if (!IsFrameHeader(segment.Marker) && segment.Marker != kHuffmanTables && segment.Marker != kStartOfScan &&
        !IsOtherSegment(segment.Marker))
      return Fail(Errorf("the file holds a marker of a kind that is not decoded (0x%02X)", segment.Marker));

    if (size_ - at_ < 2) return CutShort();
    const size_t length = static_cast<size_t>(p_[at_]) << 8 | p_[at_ + 1];
    if (length < 2)
      return Fail(Errorf("a segment's length, %d, is less than the 2 bytes of the length itself", length));
    if (length > size_ - at_) return CutShort();
    segment.Body = p_ + at_ + 2;
    segment.Size = length - 2;
    at_ += length;

    if (segment.Marker == kStartOfScan) {
      // The entropy-coded data: FF 00 stands for a data byte FF, and restart
      // markers belong to it; any other marker ends it.
      segment.DataBegin = at_;
      for (;;) {
        while (at_ < size_ && p_[at_] != kFill) ++at_;
        size_t code = at_;
        while (code < size_ && p_[code] == kFill) ++code;
        if (code == size_) return CutShort();
        if (p_[code] != 0 && !IsRestart(p_[code])) break;
        at_ = code + 1;
      }
      segment.DataEnd = at_;
    }
    return std::optional<Segment>(segment);
  }

 private:
  static Unexpected CutShort() { return Fail(NotDecodable("the file ends before its end marker")); }

  const uint8_t* p_;
  size_t size_;
  size_t at_ = 0;
};

// A Huffman table as a class and slot defines it: the count of codes of each
// length and their symbols, in code order.
struct HuffmanTable {
  bool Defined = false;
  std::array<int, 17> Counts{};
  std::array<uint8_t, kMaxHuffmanCodes> Symbols{};
};

// The decoder refuses counts that assign more codes of a length than its bits
// can hold (the code space of each length counts from the codes before it).
bool FormsACode(const HuffmanTable& table) {
  uint32_t code = 0;
  for (int length = 1; length <= 16; ++length) {
    code += static_cast<uint32_t>(table.Counts[length]);
    if (table.Counts[length] > 0 && code - 1 >= (uint32_t{1} << length)) return false;
    code <<= 1;
  }
  return true;
}

// The coded data of one scan, read bit by bit as the decoder reads it: a byte
// FF followed by 00 (after any fill bytes) is a data byte FF, and a restart
// marker ends the data of one restart interval.
class CodedData {
 public:
  CodedData(const uint8_t* p, size_t begin, size_t end) : p_(p), at_(begin), end_(end) {}

  // Reads n bits (0 to 16) into `value`; false when the interval's data ends
  // first.
  bool Bits(int n, uint32_t& value) {
    while (bits_ < n) {
      if (!NextByte()) return false;
    }
    bits_ -= n;
    value = (buffer_ >> bits_) & ((uint32_t{1} << n) - 1);
    buffer_ &= (uint32_t{1} << bits_) - 1;
    return true;
  }

  // At the end of a restart interval: moves past the rest of the interval's
  // data and its restart marker. False when no restart marker follows, where
  // the decoder ends the scan.
  bool Restart() {
    buffer_ = 0;
    bits_ = 0;
    for (;;) {
      while (at_ < end_ && p_[at_] != kFill) ++at_;
      if (at_ == end_) return false;
      size_t code = at_;
      while (p_[code] == kFill) ++code;
      at_ = code + 1;
      if (IsRestart(p_[code])) return true;
    }
  }

 private:
  bool NextByte() {
    if (at_ == end_) return false;
    uint8_t byte = p_[at_];
    if (byte == kFill) {
      size_t code = at_;
      while (p_[code] == kFill) ++code;
      if (p_[code] != 0) return false;  // a restart marker
      at_ = code + 1;
    } else {
      ++at_;
    }
    buffer_ = buffer_ << 8 | byte;
    bits_ += 8;
    return true;
  }

  const uint8_t* p_;
  size_t at_;
  size_t end_;
  uint32_t buffer_ = 0;
  int bits_ = 0;
};

// Why a block could not be read.
enum class BlockFault { None, EndOfData, NotACode, BadValue };

// Reads one code of the table; the symbol, or -1 with the fault.
int ReadSymbol(CodedData& data, const HuffmanTable& table, BlockFault& fault) {
  int code = 0, first = 0, index = 0;
  for (int length = 1; length <= 16; ++length) {
    uint32_t bit = 0;
    if (!data.Bits(1, bit)) {
      fault = BlockFault::EndOfData;
      return -1;
    }
    code |= static_cast<int>(bit);
    const int count = table.Counts[length];
    if (code >= first && code - first < count) return table.Symbols[static_cast<size_t>(index + code - first)];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  fault = BlockFault::NotACode;
  return -1;
}

// The scan being read: its parameters, its components and the tables each
// uses.
struct Scan {
  int Number = 0;
  bool Progressive = false;
  int Ss = 0, Se = 63, Ah = 0, Al = 0;
  struct Component {
    int Index = 0;
    const HuffmanTable* Dc = nullptr;
    const HuffmanTable* Ac = nullptr;
  };
  std::vector<Component> Components;
};

// Reads blocks of one scan and keeps, for a progressive frame, which AC
// coefficients of each block are not zero: a refinement scan reads one more
// bit for each of those.
class BlockReader {
 public:
  BlockReader(CodedData& data, const Scan& scan, std::vector<std::vector<uint64_t>>& nonZero)
      : data_(data), scan_(scan), nonZero_(nonZero) {}

  void Restart() { eobRun_ = 0; }

  BlockFault Read(const Scan::Component& c, size_t block) {
    if (!scan_.Progressive) return Sequential(c);
    if (scan_.Ss == 0) return scan_.Ah == 0 ? FirstDc(c) : Bit();
    uint64_t& mask = nonZero_[static_cast<size_t>(c.Index)][block];
    return scan_.Ah == 0 ? FirstAc(c, mask) : RefineAc(c, mask);
  }

 private:
  BlockFault Bits(int n, uint32_t& value) { return data_.Bits(n, value) ? BlockFault::None : BlockFault::EndOfData; }
  BlockFault Bit() {
    uint32_t ignored = 0;
    return Bits(1, ignored);
  }

  // A DC difference: its size (0 to 15) and that many bits.
  BlockFault Dc(const Scan::Component& c) {
    BlockFault fault = BlockFault::None;
    const int size = ReadSymbol(data_, *c.Dc, fault);
    if (size < 0) return fault;
    if (size > 15) return BlockFault::BadValue;
    uint32_t ignored = 0;
    return Bits(size, ignored);
  }

  BlockFault Sequential(const Scan::Component& c) {
    if (auto f = Dc(c); f != BlockFault::None) return f;
    int k = 1;
    do {
      BlockFault fault = BlockFault::None;
      const int rs = ReadSymbol(data_, *c.Ac, fault);
      if (rs < 0) return fault;
      const int s = rs & 15, r = rs >> 4;
      if (s == 0) {
        if (rs != 0xF0) break;
        k += 16;
      } else {
        uint32_t ignored = 0;
        if (auto f = Bits(s, ignored); f != BlockFault::None) return f;
        k += r + 1;
      }
    } while (k < 64);
    return BlockFault::None;
  }

  BlockFault FirstDc(const Scan::Component& c) { return Dc(c); }

  // Past the 64th position the decoder writes the last coefficient.
  static int Position(int k) { return std::min(k, 63); }

  BlockFault FirstAc(const Scan::Component& c, uint64_t& mask) {
    if (eobRun_ > 0) {
      --eobRun_;
      return BlockFault::None;
    }
    int k = scan_.Ss;
    do {
      BlockFault fault = BlockFault::None;
      const int rs = ReadSymbol(data_, *c.Ac, fault);
      if (rs < 0) return fault;
      const int s = rs & 15, r = rs >> 4;
      if (s == 0) {
        if (r < 15) {
          uint32_t extra = 0;
          if (auto f = Bits(r, extra); f != BlockFault::None) return f;
          eobRun_ = (1 << r) + static_cast<int>(extra) - 1;
          break;
        }
        k += 16;
      } else {
        k += r;
        // The decoder stores the value shifted by Al in 16 bits: a large one
        // can store as 0.
        uint32_t bits = 0;
        if (auto f = Bits(s, bits); f != BlockFault::None) return f;
        const int32_t value =
            bits < (uint32_t{1} << (s - 1)) ? static_cast<int32_t>(bits) - (1 << s) + 1 : static_cast<int32_t>(bits);
        const uint64_t bit = uint64_t{1} << Position(k);
        if (((static_cast<uint32_t>(value) << scan_.Al) & 0xFFFF) != 0)
          mask |= bit;
        else
          mask &= ~bit;
        ++k;
      }
    } while (k <= scan_.Se);
    return BlockFault::None;
  }

  BlockFault RefineAc(const Scan::Component& c, uint64_t& mask) {
    auto correction = [&](int k) {
      return (mask >> k & 1) ? Bit() : BlockFault::None;
    };
    if (eobRun_ > 0) {
      --eobRun_;
      for (int k = scan_.Ss; k <= scan_.Se; ++k)
        if (auto f = correction(k); f != BlockFault::None) return f;
      return BlockFault::None;
    }
    int k = scan_.Ss;
    do {
      BlockFault fault = BlockFault::None;
      const int rs = ReadSymbol(data_, *c.Ac, fault);
      if (rs < 0) return fault;
      int s = rs & 15, r = rs >> 4;
      if (s == 0) {
        if (r < 15) {
          uint32_t extra = 0;
          if (auto f = Bits(r, extra); f != BlockFault::None) return f;
          eobRun_ = (1 << r) - 1 + static_cast<int>(extra);
          r = 64;
        }
      } else {
        if (s != 1) return BlockFault::BadValue;
        if (auto f = Bit(); f != BlockFault::None) return f;
      }
      while (k <= scan_.Se) {
        const int at = k++;
        if (mask >> at & 1) {
          if (auto f = Bit(); f != BlockFault::None) return f;
        } else {
          if (r == 0) {
            if (s != 0) mask |= uint64_t{1} << at;
            break;
          }
          --r;
        }
      }
    } while (k <= scan_.Se);
    return BlockFault::None;
  }

  CodedData& data_;
  const Scan& scan_;
  std::vector<std::vector<uint64_t>>& nonZero_;
  int eobRun_ = 0;
};

// The frame's layout in blocks, as the decoder lays it out.
struct Layout {
  int McusAcross = 0, McusDown = 0;
  struct Component {
    int H = 1, V = 1;
    int BlocksAcross = 0, BlocksDown = 0;  // of the component's own pixels
    int StoredAcross = 0, StoredDown = 0;  // whole MCUs
  };
  std::vector<Component> Components;
};

Layout LayOut(const JpegFrame& frame) {
  int hMax = 1, vMax = 1;
  for (const auto& c : frame.Components) {
    hMax = std::max(hMax, c.H);
    vMax = std::max(vMax, c.V);
  }
  Layout layout;
  layout.McusAcross = (frame.Width + 8 * hMax - 1) / (8 * hMax);
  layout.McusDown = (frame.Height + 8 * vMax - 1) / (8 * vMax);
  for (const auto& c : frame.Components) {
    const int x = (frame.Width * c.H + hMax - 1) / hMax, y = (frame.Height * c.V + vMax - 1) / vMax;
    layout.Components.push_back(
        {c.H, c.V, (x + 7) / 8, (y + 7) / 8, layout.McusAcross * c.H, layout.McusDown * c.V});
  }
  return layout;
}

Error ScanError(const Scan& scan, BlockFault fault) {
  switch (fault) {
    case BlockFault::EndOfData:
      return Errorf("the coded data of scan %d ends before its last block", scan.Number);
    case BlockFault::NotACode:
      return Errorf("the coded data of scan %d holds a code that its Huffman table does not have", scan.Number);
    default:
      return Errorf("the coded data of scan %d holds a value that is not valid", scan.Number);
  }
}

// Reads the scan header into `scan`.
Status ReadScanHeader(const Segment& segment, const JpegFrame& frame,
                      const std::array<std::array<HuffmanTable, 4>, 2>& tables, Scan& scan) {
  const uint8_t* body = segment.Body;
  const int n = segment.Size > 0 ? body[0] : 0;
  if (n < 1 || n > static_cast<int>(frame.Components.size()) || segment.Size != 4 + 2 * static_cast<size_t>(n))
    return Fail(Errorf("the header of scan %d is not valid", scan.Number));
  // The decoder keeps the table slots by component, so a component named twice
  // is read with the slots named last.
  std::array<int, 4> slotsOf{};
  for (int i = 0; i < n; ++i) {
    const int id = body[1 + 2 * i], slots = body[2 + 2 * i];
    const auto found = std::find_if(frame.Components.begin(), frame.Components.end(),
                                    [id](const JpegFrame::Sampling& c) { return c.Id == id; });
    if (found == frame.Components.end())
      return Fail(Errorf("scan %d names component %d, which the frame does not have", scan.Number, id));
    if (slots >> 4 > 3 || (slots & 15) > 3)
      return Fail(Errorf("scan %d names a Huffman table slot above 3", scan.Number));
    const int index = static_cast<int>(found - frame.Components.begin());
    slotsOf[static_cast<size_t>(index)] = slots;
    scan.Components.push_back({index});
  }
  for (auto& c : scan.Components) {
    const int slots = slotsOf[static_cast<size_t>(c.Index)];
    c.Dc = &tables[0][static_cast<size_t>(slots >> 4)];
    c.Ac = &tables[1][static_cast<size_t>(slots & 15)];
  }
  scan.Progressive = frame.Progressive;
  scan.Ss = body[1 + 2 * n];
  scan.Se = body[2 + 2 * n];
  scan.Ah = body[3 + 2 * n] >> 4;
  scan.Al = body[3 + 2 * n] & 15;
  bool valid = true;
  if (scan.Progressive) {
    valid = scan.Ss <= scan.Se && scan.Se <= 63 && scan.Ah <= 13 && scan.Al <= 13 &&
            // AC coefficients come one component at a time, DC ones alone.
            (scan.Ss == 0 ? scan.Se == 0 : n == 1);
  } else {
    valid = scan.Ss == 0 && scan.Ah == 0 && scan.Al == 0;
    scan.Se = 63;
  }
  if (!valid) return Fail(Errorf("scan %d has a coefficient range or bit positions that are not valid", scan.Number));
  // The tables the scan's blocks are read with.
  const bool dc = !scan.Progressive || (scan.Ss == 0 && scan.Ah == 0);
  const bool ac = !scan.Progressive || scan.Ss > 0;
  for (const auto& c : scan.Components)
    if ((dc && !c.Dc->Defined) || (ac && !c.Ac->Defined))
      return Fail(Errorf("scan %d uses a Huffman table that no segment before it defines", scan.Number));
  return Ok();
}

Status ReadScanData(const uint8_t* p, const Segment& segment, const Scan& scan, const Layout& layout,
                    int restartInterval, std::vector<std::vector<uint64_t>>& nonZero) {
  CodedData data(p, segment.DataBegin, segment.DataEnd);
  BlockReader reader(data, scan, nonZero);
  int todo = restartInterval > 0 ? restartInterval : INT_MAX;
  // After each unit (a block of a scan of one component, otherwise an MCU):
  // false when the scan ends there.
  auto unitDone = [&] {
    if (--todo > 0) return true;
    if (!data.Restart()) return false;
    reader.Restart();
    todo = restartInterval > 0 ? restartInterval : INT_MAX;
    return true;
  };
  if (scan.Components.size() == 1) {
    const auto& c = scan.Components.front();
    const auto& lc = layout.Components[static_cast<size_t>(c.Index)];
    for (int y = 0; y < lc.BlocksDown; ++y)
      for (int x = 0; x < lc.BlocksAcross; ++x) {
        const size_t block = static_cast<size_t>(y) * static_cast<size_t>(lc.StoredAcross) + static_cast<size_t>(x);
        if (auto f = reader.Read(c, block); f != BlockFault::None) return Fail(ScanError(scan, f));
        if (!unitDone()) return Ok();
      }
    return Ok();
  }
  for (int j = 0; j < layout.McusDown; ++j)
    for (int i = 0; i < layout.McusAcross; ++i) {
      for (const auto& c : scan.Components) {
        const auto& lc = layout.Components[static_cast<size_t>(c.Index)];
        for (int y = 0; y < lc.V; ++y)
          for (int x = 0; x < lc.H; ++x) {
            const size_t block = static_cast<size_t>(j * lc.V + y) * static_cast<size_t>(lc.StoredAcross) +
                                 static_cast<size_t>(i * lc.H + x);
            if (auto f = reader.Read(c, block); f != BlockFault::None) return Fail(ScanError(scan, f));
          }
      }
      if (!unitDone()) return Ok();
    }
  return Ok();
}

}  // namespace

Result<JpegFrame> ReadJpegFrame(std::string_view bytes) {
  MarkerWalk walk(bytes);
  if (auto s = walk.Start(); !s) return Fail(s.error());
  std::optional<JpegFrame> frame;
  for (;;) {
    auto next = walk.Next();
    if (!next) return Fail(next.error());
    if (!*next) {
      if (!frame) return Fail(NotDecodable("the file has no frame header"));
      return std::move(*frame);
    }
    const Segment& segment = **next;
    if (IsFrameHeader(segment.Marker)) {
      if (frame) return Fail(NotDecodable("the file has more than one frame header"));
      auto read = ReadFrameHeader(segment.Marker, segment.Body, segment.Size);
      if (!read) return Fail(read.error());
      frame = std::move(*read);
    } else if (segment.Marker == kHuffmanTables) {
      if (auto s = CheckHuffmanTables(segment.Body, segment.Size); !s) return Fail(s.error());
    } else if (segment.Marker == kQuantisationTables) {
      if (auto s = CheckQuantisationTables(segment.Body, segment.Size); !s) return Fail(s.error());
    } else if (segment.Marker == kRestartInterval) {
      if (segment.Size != 2) return Fail(NotDecodable("a restart interval segment is not 4 bytes long"));
    } else if (segment.Marker == kStartOfScan) {
      if (!frame) return Fail(NotDecodable("a scan comes before the frame header"));
    }
  }
}

Status CheckJpegScans(std::string_view bytes, const JpegFrame& frame) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const Layout layout = LayOut(frame);
  std::vector<std::vector<uint64_t>> nonZero;
  if (frame.Progressive) {
    try {
      for (const auto& c : layout.Components)
        nonZero.emplace_back(static_cast<size_t>(c.StoredAcross) * static_cast<size_t>(c.StoredDown), 0);
    } catch (const std::bad_alloc&) {
      return Fail(Errorf("not enough memory to check the scans of a picture of %d x %d pixels", frame.Width,
                         frame.Height));
    }
  }
  std::array<std::array<HuffmanTable, 4>, 2> tables{};
  int restartInterval = 0;
  int scans = 0;
  MarkerWalk walk(bytes);
  if (auto s = walk.Start(); !s) return Fail(s.error());
  for (;;) {
    auto next = walk.Next();
    if (!next) return Fail(next.error());
    if (!*next) return Ok();
    const Segment& segment = **next;
    if (segment.Marker == kHuffmanTables) {
      if (auto s = CheckHuffmanTables(segment.Body, segment.Size); !s) return Fail(s.error());
      for (size_t at = 0; at < segment.Size;) {
        const int tableClass = segment.Body[at] >> 4, slot = segment.Body[at] & 15;
        if (tableClass > 1 || slot > 3) return Fail(NotDecodable("a Huffman table has a class or slot that is not valid"));
        HuffmanTable& table = tables[static_cast<size_t>(tableClass)][static_cast<size_t>(slot)];
        table = HuffmanTable{};
        int codes = 0;
        for (int length = 1; length <= 16; ++length) codes += table.Counts[length] = segment.Body[at + length];
        std::copy_n(segment.Body + at + 17, codes, table.Symbols.begin());
        if (!FormsACode(table)) return Fail(NotDecodable("a Huffman table's code lengths make no code"));
        table.Defined = true;
        at += 17 + static_cast<size_t>(codes);
      }
    } else if (segment.Marker == kRestartInterval) {
      if (segment.Size != 2) return Fail(NotDecodable("a restart interval segment is not 4 bytes long"));
      restartInterval = segment.Body[0] << 8 | segment.Body[1];
    } else if (segment.Marker == kStartOfScan) {
      Scan scan;
      scan.Number = ++scans;
      if (auto s = ReadScanHeader(segment, frame, tables, scan); !s) return Fail(s.error());
      if (auto s = ReadScanData(p, segment, scan, layout, restartInterval, nonZero); !s) return Fail(s.error());
    }
  }
}

}  // namespace morvath::agent::cli::wallpaper
