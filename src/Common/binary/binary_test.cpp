/*
 * Tests GUID text parsing and printing, the 16-byte memory form, random version-4 generation, and
 * WriteDataBytes packing of a record that holds a Guid.
 */
#include <gtest/gtest.h>

#include <array>
#include <tuple>

#include "Common/binary/databytes.h"
#include "Common/binary/guid.h"

namespace morvath::common::binary {
namespace {

TEST(GuidTest, ParsesEitherCaseIntoTheSameRecord) {
  const Guid want{0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
  // Upper and lower case hex digits parse to the same record.
  for (const char* text : {"00AAC56B-CD44-11d0-8CC2-00C04FC295EE", "00aac56b-cd44-11d0-8cc2-00c04fc295ee"}) {
    auto g = GUIDFromString(text);
    ASSERT_TRUE(g) << text << ": " << g.error().Message();
    EXPECT_EQ(*g, want) << text;
  }
  // Printing gives lower case hex.
  EXPECT_EQ(GUIDToString(want), "00aac56b-cd44-11d0-8cc2-00c04fc295ee");
}

TEST(GuidTest, RefusesTextsThatAreNoCanonicalGuid) {
  // Refused texts: empty, one digit short, with braces, a letter where a dash belongs, a non-hex
  // digit, and a dash one place early.
  for (const char* text : {"", "00AAC56B-CD44-11d0-8CC2-00C04FC295E", "{00AAC56B-CD44-11d0-8CC2-00C04FC295EE}",
                           "00AAC56BXCD44-11d0-8CC2-00C04FC295EE", "00AAC56B-CD44-11d0-8CC2-00C04FC295EG",
                           "00AAC56B-CD4-411d0-8CC2-00C04FC295EE"}) {
    EXPECT_FALSE(GUIDFromString(text)) << text;
  }
}

TEST(GuidTest, MemoryFormIsLittleEndianNumbersThenBytes) {
  auto g = GUIDFromString("e3c9e316-0b5c-4db8-817d-f92df00215ae");
  ASSERT_TRUE(g);
  // Data1, Data2 and Data3 appear with their bytes reversed from the text order, while the eight
  // Data4 bytes keep the text order.
  const std::array<uint8_t, 16> want = {0x16, 0xe3, 0xc9, 0xe3, 0x5c, 0x0b, 0xb8, 0x4d,
                                        0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae};
  EXPECT_EQ(GuidBytes(*g), want);
  EXPECT_EQ(GuidFromBytes(want.data()), *g);
}

TEST(GuidTest, GeneratedGuidsDifferAndAreVersion4) {
  const Result<Guid> first = GenerateGuid();
  const Result<Guid> second = GenerateGuid();
  ASSERT_TRUE(first && second);
  const Guid a = *first;
  const Guid b = *second;
  EXPECT_NE(a, b);
  for (const Guid& g : {a, b}) {
    // The UUID's bytes 6-7 are read little-endian, so its version nibble
    // lands in the low byte of Data3.
    EXPECT_EQ(g.Data3 & 0xF0, 0x40) << GUIDToString(g);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80) << GUIDToString(g);  // variant bits
    // Each generated value survives a round trip through its text.
    auto back = GUIDFromString(GUIDToString(g));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
  }
}

struct Packed {
  uint32_t A = 0;
  uint8_t B = 0;
  std::array<uint8_t, 3> Pad{};
  uint64_t C = 0;
  Guid D;
  static constexpr auto Fields() {
    return std::tuple{Field{"A", "", &Packed::A}, Field{"B", "", &Packed::B}, Field{"Pad", "", &Packed::Pad},
                      Field{"C", "", &Packed::C}, Field{"D", "", &Packed::D}};
  }
};

TEST(WriteDataBytesTest, EncodesFieldsLittleEndianInOrderAndCopiesWhatFits) {
  Packed p;
  p.A = 0x04030201;
  p.B = 0xAA;
  p.C = 0x0807060504030201ULL;
  p.D = Guid{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

  std::array<uint8_t, 32> full{};
  // 4 + 1 + 3 + 8 + 16 bytes make 32, so a 32-byte buffer takes the whole record.
  EXPECT_EQ(WriteDataBytes(full, full.size(), p), 32u);
  // B is followed by the three Pad bytes. The Guid is encoded field by field, its numbers
  // little-endian like the others.
  const std::array<uint8_t, 32> want = {0x01, 0x02, 0x03, 0x04, 0xAA, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                        0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(full, want);

  std::array<uint8_t, 6> small{};
  // A size hint of 0 only affects the scratch reserve. A 6-byte destination gets the first 6
  // encoded bytes, and 6 is returned.
  EXPECT_EQ(WriteDataBytes(small, 0, p), 6u);
  EXPECT_EQ(small, (std::array<uint8_t, 6>{0x01, 0x02, 0x03, 0x04, 0xAA, 0}));
}

}  // namespace
}  // namespace morvath::common::binary
