/*
 * Tests the marker walk and the scan check two ways: against the shared test pictures of every
 * coding, and against small files spelt in hexadecimal. Each hexadecimal case pairs a file with
 * the exact error text it must give, or none. Every file is copied into a heap block of exactly
 * its size before it is read, so a read one byte past the end hits the sanitizers rather than a
 * string's terminating null or spare capacity. The scan-check cases build files from helpers for
 * one-code Huffman tables, frame headers and scan headers, and trace the bits each block consumes.
 */
#include "Agent/cli/wallpaper/jpeg_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TestSupport/test_pictures.h"

namespace morvath::agent::cli::wallpaper {
namespace {

// Hexadecimal digits, blanks between them for reading.
std::string Hex(std::string hex) {
  // Blanks only aid reading and are dropped before the digits are paired, so "ff d8" and "ffd8"
  // give the same two bytes.
  std::erase(hex, ' ');
  std::string bytes;
  // Each pair of digits becomes one byte, so "d8" gives 0xD8. A trailing odd digit is dropped,
  // because the loop needs both digits of a pair.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Reads from a block of exactly the file's size, so that the sanitizers see
// any byte read past its end.
Result<JpegFrame> ReadExactly(const std::string& file) {
  // A block of size 0 is valid, so the empty file reaches ReadJpegFrame as an empty view.
  auto block = std::make_unique<char[]>(file.size());
  std::copy(file.begin(), file.end(), block.get());
  return ReadJpegFrame(std::string_view(block.get(), file.size()));
}

TEST(ReadJpegFrame, ReadsTheFrameOfEveryCoding) {
  // Each coded picture must read back the shared pattern size and, component by component, the
  // sampling factors its coder used. Component ids are not compared.
  for (const auto& coded : testing::CodedPatterns()) {
    auto frame = ReadExactly(coded.Bytes);
    ASSERT_TRUE(frame) << coded.Coding << ": " << frame.error().Message();
    EXPECT_EQ(frame->Progressive, coded.Progressive) << coded.Coding;
    EXPECT_EQ(frame->Width, testing::kPatternWidth) << coded.Coding;
    EXPECT_EQ(frame->Height, testing::kPatternHeight) << coded.Coding;
    ASSERT_EQ(frame->Components.size(), coded.Sampling.size()) << coded.Coding;
    for (size_t i = 0; i < coded.Sampling.size(); ++i) {
      EXPECT_EQ(frame->Components[i].H, coded.Sampling[i][0]) << coded.Coding << " " << i;
      EXPECT_EQ(frame->Components[i].V, coded.Sampling[i][1]) << coded.Coding << " " << i;
    }
  }
}

TEST(ReadJpegFrame, WalksTheMarkersAsTheDecoderDoes) {
  // A frame of 11 x 9 pixels in one component, a scan of it, and a Huffman
  // table segment with 4,080 codes.
  const std::string frame = "ffc0000b 08 0009 000b 01 011100";
  // Length 8 and one component (id 1, tables 0 and 0), then spectral start 0, end 63 and
  // approximation 0, the sequential parameters.
  const std::string scan = "ffda0008 01 0100 003f00";
  // Length 19 covers the class and slot byte 00 and sixteen counts of 255: 16 x 255 = 4080 codes,
  // with no room left for any symbol.
  const std::string overfull = "ffc40013 00 ffffffffffffffffffffffffffffffff";
  // Each case is a whole file and the exact message it must give. The cases cover the start
  // marker, truncation at each point of a segment header, segment lengths, marker kinds, frame
  // header checks and Huffman table sizes. In "ffd8ffe0ffffffd9" the length 0xFFFF runs past the
  // file, so the file counts as ending early, while a length of 0001 is refused for being under 2.
  const struct {
    std::string File;
    std::string Error;  // empty: read
  } cases[] = {
      {"", "the file has no start marker"},
      {"ffd9", "the file has no start marker"},
      {"d8ffd8", "the file has no start marker"},
      {"ffd8", "the file ends before its end marker"},
      {"ffd8" + frame, "the file ends before its end marker"},
      {"ffd8ffe0", "the file ends before its end marker"},
      {"ffd8ffe000", "the file ends before its end marker"},
      {"ffd8ffe00010abcd", "the file ends before its end marker"},
      {"ffd8ffe0ffffffd9", "the file ends before its end marker"},
      {"ffd8ffe00001ffd9", "a segment's length, 1, is less than the 2 bytes of the length itself"},
      {"ffd8ffd9", "the file has no frame header"},
      {"ffd8" + scan + "00ffd9", "a scan comes before the frame header"},
      {"ffd8" + frame + frame + "ffd9", "the file has more than one frame header"},
      {"ffd8ffc3000b08 0009 000b 01 011100ffd9", "the file holds a marker of a kind that is not decoded (0xC3)"},
      {"ffd8ffc9000b08 0009 000b 01 011100ffd9", "the file holds a marker of a kind that is not decoded (0xC9)"},
      {"ffd8ffd0ffd9", "the file holds a marker of a kind that is not decoded (0xD0)"},
      {"ffd8ff00ffd9", "the file holds a marker of a kind that is not decoded (0x00)"},
      {"ffd8ffc0000e 08 0009 000b 02 011100 021100ffd9", "the frame header is not valid"},
      {"ffd8ffc0000b 08 0009 000b 01 010100ffd9", "the frame header is not valid"},
      {"ffd8ffc0000b 08 0009 000b 01 015100ffd9", "the frame header is not valid"},
      {"ffd8ffc0000b 08 0009 000b 01 011000ffd9", "the frame header is not valid"},
      {"ffd8ffc0000e 08 0009 000b 01 011100 000000ffd9", "the frame header is not valid"},
      {"ffd8ffc00007 08 0009 000bffd9", "the frame header is not valid"},
      {"ffd8" + overfull + frame + scan + "00ffd9", "a Huffman table holds 4080 codes, more than 256"},
      {"ffd8" + frame + scan + "12ff0034" + overfull + "ffd9", "a Huffman table holds 4080 codes, more than 256"},
      {"ffd8ffc40012 00 01000000000000000000000000000000 ffd9", "a Huffman table does not fit in its segment"},
      {"ffd8ffc40014 00 02000000000000000000000000000000 00ffd9", "a Huffman table does not fit in its segment"},
      {"ffd8ffc40017 00 01000000000000000000000000000000 00 11 01000000ffd9",
       "a Huffman table does not fit in its segment"},
      {"ffd8" + frame + scan + "1234", "the file ends before its end marker"},
      {"ffd8" + frame + scan + "1234ff", "the file ends before its end marker"},
      {"ffd8" + frame + scan + "1234ffd0", "the file ends before its end marker"},
      // Fill bytes, bytes between segments, two tables in a segment, table
      // bytes inside application data, restart markers and FF 00 in the data.
      {"ffffd8" + frame + "ffff" + scan + "ffd9", ""},
      {"ffd8 0102 ffc40026 00 01000000000000000000000000000000 00 10 01000000000000000000000000000000 00" + frame +
           scan + "ffd9",
       ""},
      {"ffd8 ffe10016 ffc4001300 ffffffffffffffffffffffffffffff" + frame + scan + "ffd9", ""},
      {"ffd8" + frame + scan + "12ff00ffd034ffd1ffff0056ffd9", ""},
      {"ffd8" + frame + scan + "12ffffd9", ""},
  };
  // A passing file must give exactly the 11 x 9 baseline frame of `frame`, and a failing one
  // exactly its text, so any change of wording fails here too.
  for (const auto& c : cases) {
    auto read = ReadExactly(Hex(c.File));
    if (c.Error.empty()) {
      ASSERT_TRUE(read) << c.File << ": " << read.error().Message();
      EXPECT_EQ(read->Width, 11) << c.File;
      EXPECT_EQ(read->Height, 9) << c.File;
      EXPECT_FALSE(read->Progressive) << c.File;
    } else {
      ASSERT_FALSE(read) << c.File;
      EXPECT_EQ(read.error().Message(), c.Error) << c.File;
    }
  }
}

TEST(ReadJpegFrame, RefusesTablesAndIntervalsTheDecoderWouldReadPastTheirSegment) {
  const std::string frame = "ffc0000b 08 0009 000b 01 011100";
  const std::string scan = "ffda0008 01 0100 003f00";
  // 64 bytes of 0x11, the values of one 8-bit table; two copies make one 16-bit table.
  const std::string table = std::string(64 * 2, '1');
  // Each length counts its own two bytes. One 8-bit table needs 0x43 = 2 + 1 + 64, two tables 0x84
  // = 2 + 2 x 65, and one 16-bit table 0x83 = 2 + 1 + 128. A length of 0x30 leaves 45 bytes, a
  // partial table, and 0x44 leaves one byte over; both are refused.
  const struct {
    std::string Segment;
    std::string Error;  // empty: read
  } cases[] = {
      {"ffdb0043 00" + table, ""},
      {"ffdb0084 00" + table + "01" + table, ""},
      {"ffdb0083 10" + table + table, ""},
      {"ffdb0030 01" + table.substr(0, 90), "a quantisation table does not fit in its segment"},
      {"ffdb0044 00" + table + "00", "a quantisation table does not fit in its segment"},
      {"ffdb0043 20" + table, "a quantisation table has a precision or slot that is not valid"},
      {"ffdb0043 04" + table, "a quantisation table has a precision or slot that is not valid"},
      {"ffdd0004 0001", ""},
      {"ffdd0005 000100", "a restart interval segment is not 4 bytes long"},
      {"ffdd0003 00", "a restart interval segment is not 4 bytes long"},
  };
  for (const auto& c : cases) {
    // The segment sits between the start marker and a frame and scan whose data is one 00 byte, so
    // only the segment under test can cause a refusal.
    auto read = ReadExactly(Hex("ffd8" + c.Segment + frame + scan + "00ffd9"));
    if (c.Error.empty()) {
      EXPECT_TRUE(read) << c.Segment << ": " << read.error().Message();
    } else {
      ASSERT_FALSE(read) << c.Segment;
      EXPECT_EQ(read.error().Message(), c.Error) << c.Segment;
    }
  }
}

Status CheckExactly(const std::string& file) {
  // The frame comes from the same exact-size read, and its error is passed through unchanged, so a
  // file the walk refuses gives the walk's message.
  auto frame = ReadExactly(file);
  if (!frame) return Fail(frame.error());
  // A second exact-size copy is made because the first is owned by ReadExactly and freed when it
  // returns; the frame holds only sizes and factors.
  auto block = std::make_unique<char[]>(file.size());
  std::copy(file.begin(), file.end(), block.get());
  return CheckJpegScans(std::string_view(block.get(), file.size()), *frame);
}

// The coded data of every scan of a file, as offsets of its first byte and of
// the byte after its last.
std::vector<std::pair<size_t, size_t>> ScanData(const std::string& file) {
  std::vector<std::pair<size_t, size_t>> scans;
  for (size_t at = file.find("\xFF\xDA"); at != std::string::npos; at = file.find("\xFF\xDA", at + 1)) {
    // The big-endian length at at + 2 counts its own two bytes, so at + 2 + length is the first
    // coded byte. A length of 8 at offset 100 gives 110.
    const size_t begin = at + 2 + (static_cast<uint8_t>(file[at + 2]) << 8 | static_cast<uint8_t>(file[at + 3]));
    size_t end = begin;
    // Coded data ends at the first FF whose next byte is neither 00, a stuffed FF, nor a restart
    // marker D0 to D7.
    while (!(file[end] == '\xFF' && file[end + 1] != '\0' && (file[end + 1] < '\xD0' || file[end + 1] > '\xD7')))
      ++end;
    scans.emplace_back(begin, end);
    // The next search starts at `end`, the marker that closed this scan, so FF DA bytes inside
    // coded data are never taken for a scan header.
    at = end - 1;
  }
  return scans;
}

TEST(CheckJpegScans, PassesEveryCodingAndRefusesEachScanCutByOneByte) {
  for (const auto& coded : testing::CodedPatterns()) {
    // The uncut picture must pass first; otherwise a refusal of a cut file would prove nothing.
    ASSERT_TRUE(CheckExactly(coded.Bytes)) << coded.Coding << ": " << CheckExactly(coded.Bytes).error().Message();
    const auto scans = ScanData(coded.Bytes);
    ASSERT_FALSE(scans.empty()) << coded.Coding;
    for (size_t i = 0; i < scans.size(); ++i) {
      // The last data byte, both bytes of a data byte FF.
      auto [begin, end] = scans[i];
      ASSERT_LT(begin, end) << coded.Coding << " scan " << i + 1;
      // A data byte FF is coded as FF 00, so a final FF 00 is removed as a pair, leaving no lone
      // FF. In any other case only the last byte goes.
      const size_t cut = end >= begin + 2 && coded.Bytes.compare(end - 2, 2, std::string("\xFF\0", 2)) == 0 ? 2 : 1;
      std::string file = coded.Bytes;
      // The bytes removed lie just before the closing marker, so every marker stays intact. The
      // scan check must then refuse the file, naming the scan by its 1-based number.
      file.erase(end - cut, cut);
      auto checked = CheckExactly(file);
      ASSERT_FALSE(checked) << coded.Coding << " scan " << i + 1;
      EXPECT_EQ(checked.error().Message(),
                "the coded data of scan " + std::to_string(i + 1) + " ends before its last block")
          << coded.Coding;
    }
  }
}

// Files of one component (id 01) of 8 lines, Huffman tables of one code each
// ("0", one bit), and scans of the data given.
std::string Dht(const std::string& classAndSlot, const std::string& symbol) {
  // Length 0x14 = 20 = 2 + 1 + 16 + 1: the class and slot byte, a count of 1 for length 1 and 0
  // for lengths 2 to 16 (the 30 zero digits), then the one symbol.
  return "ffc40014" + classAndSlot + "01" + std::string(30, '0') + symbol;
}
std::string Frame(const std::string& marker, const std::string& width) {
  // Length 11, precision 8, height 8, the given width, then one component with id 1, sampling 1 x
  // 1 and quantisation table 0. Widths 0008, 0010 and 0040 make 1, 2 and 8 blocks.
  return "ff" + marker + "000b 08 0008" + width + "01 011100";
}
std::string Scan(const std::string& id, const std::string& slots, const std::string& parameters,
                 const std::string& data) {
  // The high digit of `slots` is the DC table slot and the low digit the AC slot. `parameters` are
  // the spectral start, the spectral end and the Ah Al byte.
  return "ffda0008 01" + id + slots + parameters + data;
}

TEST(CheckJpegScans, ReadsTheBlocksAsTheDecoderDoes) {
  // DC symbol 0 means size 0 and AC symbol 0 ends the block, so a sequential block reads 2 bits,
  // "0" and "0", and one 00 byte covers it.
  const std::string dc = Dht("00", "00"), eob = Dht("10", "00");
  const std::string oneBlock = Frame("c0", "0008"), twoBlocks = Frame("c0", "0010");
  const std::string sequential = "003f00";
  // Progressive, 8 blocks in a row: a DC scan, a first scan of coefficient 1
  // that makes it 1 in every block (code "0" for run 0 and size 1, then the bit
  // 1: 2 bits a block), and a refinement scan whose first code starts a run of
  // 15 blocks without new coefficients (code "0", then the bits 111), each
  // block then reading one correction bit for coefficient 1: 12 bits.
  const std::string eightBlocks = Frame("c2", "0040");
  // The DC scan reads one "0" per block, 8 bits in all, hence data 00. 0x55 is 01010101, which
  // gives each of the 8 blocks "0" and then the bit 1.
  const std::string progressiveStart =
      dc + Dht("10", "01") + eightBlocks + Scan("01", "00", "000000", "00") + Scan("01", "00", "010100", "5555");
  // Symbol 0x30 is run class 3 with size 0, so its 3 extra bits 111 are added to 8, making a run
  // of 15 that covers all 8 blocks.
  const std::string refinement = Dht("10", "30") + Scan("01", "00", "010110", "");
  // A refinement that makes coefficient 2 of every block 1 (code "0" for size
  // 1, then its sign: 2 bits a block); a later one reads its correction bits.
  const std::string newCoefficients = progressiveStart + Dht("10", "01") + Scan("01", "00", "020210", "0000") +
                                      Dht("10", "30") + Scan("01", "00", "020210", "");
  // Coefficients that store as 0 read no correction bit: code "0" for size 4,
  // then "1000", is 8, which shifted by Al 13 leaves its low 16 bits 0.
  // The refinement then reads only its first block's 4 bits.
  const std::string zeroStart =
      dc + Dht("10", "04") + eightBlocks + Scan("01", "00", "00000d", "00") + Scan("01", "00", "01010d", "4210842108");
  // The refinement cases append their data: "7000" gives "0", then 111, then 8 correction bits, 12
  // bits in two bytes; "70" alone gives 8 bits and is short by 4. In zeroStart the first AC scan
  // spends 5 bits a block, 40 bits in its 5 bytes, and the Ah 13, Al 12 refinement then finds
  // every coefficient stored as 0, so "70" is enough.
  const struct {
    std::string Name;
    std::string Segments;
    std::string Error;  // empty: passes
  } cases[] = {
      {"one block, 2 bits", dc + eob + oneBlock + Scan("01", "00", sequential, "00"), ""},
      {"no data", dc + eob + oneBlock + Scan("01", "00", sequential, ""),
       "the coded data of scan 1 ends before its last block"},
      {"a code not in the table", dc + eob + oneBlock + Scan("01", "00", sequential, "800000"),
       "the coded data of scan 1 holds a code that its Huffman table does not have"},
      {"a DC size above 15", Dht("00", "10") + eob + oneBlock + Scan("01", "00", sequential, "00"),
       "the coded data of scan 1 holds a value that is not valid"},
      {"second scan short", dc + eob + oneBlock + Scan("01", "00", sequential, "00") + Scan("01", "00", sequential, ""),
       "the coded data of scan 2 ends before its last block"},
      {"unknown component", dc + eob + oneBlock + Scan("02", "00", sequential, "00"),
       "scan 1 names component 2, which the frame does not have"},
      {"table slot 4", dc + eob + oneBlock + Scan("01", "04", sequential, "00"),
       "scan 1 names a Huffman table slot above 3"},
      {"table not defined", dc + oneBlock + Scan("01", "00", sequential, "00"),
       "scan 1 uses a Huffman table that no segment before it defines"},
      {"table defined after the scan", dc + oneBlock + Scan("01", "00", sequential, "00") + eob,
       "scan 1 uses a Huffman table that no segment before it defines"},
      {"header length", dc + eob + oneBlock + "ffda0009 01 0100 003f00 00 00",
       "the header of scan 1 is not valid"},
      {"two components, one in the frame", dc + eob + oneBlock + "ffda000a 02 0100 0100 003f00 00",
       "the header of scan 1 is not valid"},
      {"sequential with a coefficient range", dc + eob + oneBlock + Scan("01", "00", "013f00", "00"),
       "scan 1 has a coefficient range or bit positions that are not valid"},
      {"progressive DC with AC", dc + Frame("c2", "0008") + Scan("01", "00", "000500", "00"),
       "scan 1 has a coefficient range or bit positions that are not valid"},
      {"progressive bit position 14", dc + Frame("c2", "0008") + Scan("01", "00", "00000e", "00"),
       "scan 1 has a coefficient range or bit positions that are not valid"},
      {"progressive range reversed", eob + Frame("c2", "0008") + Scan("01", "00", "050400", "00"),
       "scan 1 has a coefficient range or bit positions that are not valid"},
      {"code lengths that make no code", "ffc40016 00 03" + std::string(30, '0') + "000102" + eob + oneBlock +
                                             Scan("01", "00", sequential, "00"),
       "a Huffman table's code lengths make no code"},
      {"table class 2", Dht("20", "00") + oneBlock, "a Huffman table has a class or slot that is not valid"},
      // Restart intervals of one block: each interval's data is its own.
      {"restart", dc + eob + "ffdd00040001" + twoBlocks + Scan("01", "00", sequential, "00ffd000"), ""},
      {"restart, second interval empty", dc + eob + "ffdd00040001" + twoBlocks + Scan("01", "00", sequential, "00ffd0"),
       "the coded data of scan 1 ends before its last block"},
      {"restart marker inside an interval", dc + eob + twoBlocks + Scan("01", "00", sequential, "ffd000"),
       "the coded data of scan 1 ends before its last block"},
      {"no restart marker: the decoder ends the scan", dc + eob + "ffdd00040001" + twoBlocks +
                                                            Scan("01", "00", sequential, "00"),
       ""},
      {"FF 00 is one data byte", Dht("00", "00") + Dht("10", "00") + oneBlock + Scan("01", "00", sequential, "ff00ff00"),
       "the coded data of scan 1 holds a code that its Huffman table does not have"},
      {"refinement bits for the coefficients that are not 0", progressiveStart + refinement + "7000", ""},
      {"refinement one byte short", progressiveStart + refinement + "70",
       "the coded data of scan 3 ends before its last block"},
      {"correction bits for the coefficients a refinement made", newCoefficients + "7000", ""},
      {"correction bits for the coefficients a refinement made, one byte short", newCoefficients + "70",
       "the coded data of scan 4 ends before its last block"},
      {"coefficients stored as 0", zeroStart + Dht("10", "30") + Scan("01", "00", "0101dc", "70"), ""},
  };
  for (const auto& c : cases) {
    // Each case is wrapped in start and end markers and must also pass the frame walk, whose error
    // CheckExactly returns unchanged.
    auto checked = CheckExactly(Hex("ffd8" + c.Segments + "ffd9"));
    if (c.Error.empty()) {
      EXPECT_TRUE(checked) << c.Name << ": " << checked.error().Message();
    } else {
      ASSERT_FALSE(checked) << c.Name;
      EXPECT_EQ(checked.error().Message(), c.Error) << c.Name;
    }
  }
}

}  // namespace
}  // namespace morvath::agent::cli::wallpaper
