/*
 * Tests password creation, the complexity and user-name checks, and how failed encryption is
 * logged. Create is checked statistically over many draws. CreateWith is driven by a scripted
 * random source that hands out fixed blocks and then fails, so both the number of draws and the
 * exact password are predictable. The validity tests are tables of a password and its expected
 * message, where an empty message means the password is accepted. Encrypt's failures are checked
 * through a fake logger: one info line, one error line, and no trace of the password.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "Sys/password/password.h"
#include "TestSupport/crypto_fixtures.h"
#include "TestSupport/fake_logger.h"

namespace morvath::sys::password {
namespace {

namespace fx = testing::cryptofixtures;
using ::testing::HasSubstr;
using types::LogKind;

// Every character Create may emit: 26 lower, 26 upper, 10 digits and 13 special characters, 75 in
// all. The final coverage check compares against this count.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$%&()*-.;=?@";

TEST(Create, GivesThirtyTwoCharactersOfEveryClass) {
  // Counts each symbol over all passwords. The final size check then shows that no symbol of the
  // alphabet is ever left out of generation.
  std::map<char, int> seen;
  for (int i = 0; i < 300; ++i) {
    auto p = Create();
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ASSERT_EQ(p->size(), kLength);
    bool lower = false, upper = false, digit = false, special = false;
    for (char c : *p) {
      ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << *p;
      ++seen[c];
      lower |= c >= 'a' && c <= 'z';
      upper |= c >= 'A' && c <= 'Z';
      digit |= c >= '0' && c <= '9';
      // The special class is judged by kSpecialCharacters, not by kAlphabet, so each generated
      // password must hold at least one character from that set.
      special |= kSpecialCharacters.find(c) != std::string_view::npos;
    }
    EXPECT_TRUE(lower && upper && digit && special) << *p;
    EXPECT_TRUE(ValidPasswordComplexity(*p).has_value());
  }
  // 9600 characters over 75 symbols: every symbol shows up.
  EXPECT_EQ(seen.size(), kAlphabet.size());
}

// A source that hands out scripted blocks (padded with bytes outside the
// alphabet), then fails.
RandomSource Scripted(std::deque<std::string> blocks, int* calls) {
  // The lambda owns the queue and counts every call through the caller's counter, including the
  // call that fails.
  return [blocks = std::move(blocks), calls](std::span<char> out) mutable -> Status {
    ++*calls;
    if (blocks.empty()) return Fail(Error("random source failed"));
    std::string b = std::move(blocks.front());
    blocks.pop_front();
    // Filling with 0x01 first puts a byte outside the alphabet after the scripted block, so that
    // byte is skipped and a short block yields a short candidate.
    std::fill(out.begin(), out.end(), '\x01');
    std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
    return Ok();
  };
}

// Trace: the first block's first 32 kept characters are all 'a' (no upper, digit or special). The
// second gives only "aB1!" (4 characters). The third drops ' ', '#', 0x80 and '"' and keeps "aB1!"
// plus 28 'z', which is 32 characters.
TEST(Create, DrawsAgainUntilEveryClassIsPresent) {
  const std::string noSpecial = std::string(40, 'a') + "B1";
  const std::string shortBlock = "aB1!";
  // Bytes outside the alphabet (blank, '#', 0x80, '"') are skipped.
  const std::string good = "aB 1#\x80\"!" + std::string(40, 'z');
  int calls = 0;
  auto p = CreateWith(Scripted({noSpecial, shortBlock, good}, &calls));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(*p, "aB1!" + std::string(28, 'z'));

  // The first block holds 32 letters before its special character: the
  // password stops at 32 characters, so that block is no good.
  calls = 0;
  // Here 31 'a' plus 'B' fill the 32 places, so '1' and '!' fall outside and the first draw is
  // rejected. The second block gives "aB1!" plus 28 'z'.
  p = CreateWith(Scripted({std::string(31, 'a') + "B1!", good}, &calls));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(calls, 2);
}

TEST(Create, ReturnsTheSourcesFailureAndGivesUpOnABrokenSource) {
  int calls = 0;
  // An empty script fails on the first call, and Create passes that error through with its message
  // unchanged.
  auto p = CreateWith(Scripted({}, &calls));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "random source failed");

  calls = 0;
  // This source always succeeds but yields only zero bytes, none of which is in the alphabet.
  // Every draw is rejected, and Create must stop after exactly kMaxAttempts draws.
  auto zeros = [&](std::span<char> out) -> Status {
    ++calls;
    std::fill(out.begin(), out.end(), '\0');
    return Ok();
  };
  p = CreateWith(zeros);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(calls, kMaxAttempts);
}

TEST(ValidPasswordComplexity, LengthAndClasses) {
  const std::string tooShort = "Invalid password. Password must be longer than 8 characters.";
  const std::string tooSimple =
      "Password is too simple. Please include an upper case letter, lower case letter, number, and special character.";
  // The table shows the rule: at least 8 bytes and at least three of the four classes. "éèüöäß1!"
  // is 14 UTF-8 bytes, so it passes the length check, but it holds only a digit and a special
  // character.
  const struct {
    std::string password;
    std::string error;  // empty: valid
  } cases[] = {
      {"Abcdef12", ""},        // exactly 8 bytes, three classes
      {"Abcde12", tooShort},   // 7 bytes
      {"", tooShort},
      {"abcdefgh1234", tooSimple},
      {"ABCDEFGH!!!!", tooSimple},
      {"abcdEFGH", tooSimple},
      {"abcd!!!!1234", ""},
      {"ABCD;&-=1234", ""},
      {"Aa1!Aa1!", ""},
      {"éèüöäß1!", tooSimple},  // non-ASCII letters are in no class
      {"abcd    1234", tooSimple},  // a blank is no special character
      {"abcd####ABCD", tooSimple},
  };
  for (const auto& c : cases) {
    auto r = ValidPasswordComplexity(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.password << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.password;
      EXPECT_EQ(r.error().Message(), c.error) << c.password;
    }
  }
}

// The user-name check comes before the length check ("bob"/"bob" gets the username message) and is
// case-sensitive (lowercase "administrator" passes).
TEST(ValidPassword, RefusesPasswordsContainingTheUserName) {
  const std::string includes = "Invalid password. Password must not include username.";
  const struct {
    std::string user, password, error;
  } cases[] = {
      {"Administrator", "xAdministrator1!", includes},
      {"bob", "bob", includes},  // even when also too short
      {"Administrator", "administrator1!A", ""},
      {"admin", "Str0ng!Pass", ""},
      {"admin", "weak", "Invalid password. Password must be longer than 8 characters."},
      {"", "Str0ng!Pass", ""},  // an empty name is not looked for
  };
  for (const auto& c : cases) {
    auto r = ValidPassword(c.user, c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.user << "/" << c.password;
    } else {
      ASSERT_FALSE(r.has_value()) << c.user << "/" << c.password;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// For each bad key, Encrypt logs one info line and one error line that prefixes the conversion
// failure. It returns the bare conversion error.
TEST(Encrypt, LogsEachFailureOnceAndReturnsIt) {
  const std::string edLine(fx::kEd25519Ssh);
  const struct {
    std::string key;
    std::string logged;
    std::string returned;
  } cases[] = {
      {"ssh-rsa", "Failed to convert ssh-rsa key to public key: Invalid key format; must contain at least two fields (keytype data [comment])",
       "Invalid key format; must contain at least two fields (keytype data [comment])"},
      {edLine, "Failed to convert ssh-rsa key to public key: Unsupported key type ssh-ed25519: only ssh-rsa keys can be converted",
       "Unsupported key type ssh-ed25519: only ssh-rsa keys can be converted"},
  };
  for (const auto& c : cases) {
    testing::FakeLogger logger;
    auto r = Encrypt(logger, "Secret1!", c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.returned);
    EXPECT_EQ(logger.Messages(LogKind::kInfo), std::vector<std::string>{"Encrypt password."});
    EXPECT_EQ(logger.Messages(LogKind::kError), std::vector<std::string>{c.logged});
    // The password itself must not appear in any logged line, of any kind.
    EXPECT_FALSE(logger.ContainsAny("Secret1!"));
  }
}

}  // namespace
}  // namespace morvath::sys::password
