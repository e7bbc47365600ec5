#include "Common/secret/secret.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvath::common::secret {
namespace {

// Every byte the buffer owns, beyond its size too.
template <class Buffer>
bool AllCapacityZero(const Buffer& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t i = 0; i < b.capacity() * sizeof(typename Buffer::value_type); ++i)
    if (p[i] != 0) return false;
  return true;
}

// A buffer that once held a long secret and holds a short one now: the old
// tail still sits in its memory.
template <class Buffer>
Buffer Shrunk(typename Buffer::value_type fill) {
  Buffer b(300, fill);
  b.resize(3);
  return b;
}

template <class Buffer>
void ExpectWiped(Buffer b) {
  const std::size_t capacity = b.capacity();
  ASSERT_GE(capacity, 300u);
  Wipe(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), capacity) << "the memory is the caller's to free";
  EXPECT_TRUE(AllCapacityZero(b));
}

TEST(SecretTest, WipeCoversTheWholeCapacity) {
  ExpectWiped(Shrunk<std::string>('p'));
  ExpectWiped(Shrunk<std::u16string>(u'p'));
  ExpectWiped(Shrunk<std::vector<uint8_t>>(0xA5));
}

TEST(SecretTest, WipeOnExitWipesAtTheEndOfTheScope) {
  std::string text = Shrunk<std::string>('k');
  std::vector<uint8_t> bytes = Shrunk<std::vector<uint8_t>>(0x5A);
  std::vector<std::string> texts{Shrunk<std::string>('a'), Shrunk<std::string>('b')};
  {
    WipeOnExit wipeText(text);
    WipeOnExit wipeBytes(bytes);
    WipeEachOnExit wipeTexts(texts);
    EXPECT_EQ(text, "kkk");
  }
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(AllCapacityZero(text));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(AllCapacityZero(bytes));
  ASSERT_EQ(texts.size(), 2u) << "the list keeps its buffers; each is wiped";
  for (const auto& t : texts) EXPECT_TRUE(t.empty() && AllCapacityZero(t));
}

}  // namespace
}  // namespace morvath::common::secret
