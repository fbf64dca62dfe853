/*
 * Checks the text helpers against fixed examples and against properties of freshly drawn values.
 * Base64 and UUIDs are taken through both directions, and each parser is also given input it must
 * refuse. One test forks to compare the identifiers of two processes. The number tests run under a
 * fixture that switches the whole process to a comma locale and restores the earlier one
 * afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <locale>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/ZMBase64.hpp"
#include "platform/ZMFormat.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNumberText.hpp"
#include "platform/ZMText.hpp"
#include "platform/ZMUUID.hpp"

namespace {

TEST(ZMBase64, RFC4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(ZMBase64::encode(plain), encoded);
    auto decoded = ZMBase64::decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  // The bits regroup into the sextets 62, 63, 62, 63, so both symbols outside letters and digits
  // appear.
  EXPECT_EQ(ZMBase64::encode(ZMBytes{0xfb, 0xff, 0xbf}), "+/+/");
  // In order: a length that is no multiple of four, padding before the end, a lone symbol that
  // carries only 6 bits, leftover bits that are not zero ('h' is 33, binary 100001, and its low
  // four bits belong to no byte), a symbol outside the alphabet, and padding alone.
  for (const char* bad : {"Zg=", "Zg==Zg==", "Z===", "Zh==", "Zm9v!A==", "===="}) {
    EXPECT_FALSE(ZMBase64::decode(bad).has_value()) << bad;
  }
}

TEST(ZMUUID, TextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const ZMUUID uuid;
    const std::string text = uuid.UUIDString();
    ASSERT_EQ(text.size(), 36u);
    const std::array<char, 36> characters = uuid.UUIDCharacters();
    EXPECT_EQ(std::string_view(characters.data(), characters.size()), text);
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], '-');
      } else {
        EXPECT_TRUE((text[k] >= '0' && text[k] <= '9') || (text[k] >= 'A' && text[k] <= 'F')) << text;
      }
    }
    EXPECT_EQ(text[14], '4');  // version 4
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Identifiers are drawn from per-thread blocks of random bytes: a forked child must not hand out
// the ones its parent is about to.
TEST(ZMUUID, AForkedChildDrawsItsOwnIdentifiers) {
  (void)ZMUUID();  // the parent's block is filled
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    std::string texts;
    // If the child went on with a copied block, its first identifier would equal the first one the
    // parent draws below.
    for (int i = 0; i < 4; ++i) texts += ZMUUID().UUIDString();
    const bool written = write(pipeEnds[1], texts.data(), texts.size()) == static_cast<ssize_t>(texts.size());
    // _exit keeps the child from returning into the test runner and from running exit handlers or
    // flushing stdio buffers inherited from the parent.
    _exit(written ? 0 : 1);
  }
  // With the parent's own write end open, read would never report end of file, and a child that
  // died early would hang the loop below.
  close(pipeEnds[1]);
  std::set<std::string> parents;
  for (int i = 0; i < 4; ++i) parents.insert(ZMUUID().UUIDString());
  std::string received(4 * 36, '\0');
  std::size_t got = 0;
  while (got < received.size()) {
    const ssize_t n = read(pipeEnds[0], received.data() + got, received.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // All 144 bytes must have arrived: the unfilled rest is NULs, which match no identifier and
  // would let the comparison pass untested.
  ASSERT_EQ(got, received.size());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(parents.count(received.substr(static_cast<std::size_t>(i) * 36, 36)), 0u) << "the child repeated its parent";
  }
}

TEST(ZMUUID, ParsingAcceptsEitherCaseAndNothingElse) {
  const ZMUUID uuid;
  auto upper = ZMUUID::fromString(uuid.UUIDString());
  auto lower = ZMUUID::fromString(uuid.lowercaseString());
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, uuid);
  EXPECT_EQ(*lower, uuid);
  EXPECT_EQ(ZMUUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->UUIDString(),
            "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // The last text has a leading space but one digit fewer, so it is 36 characters long and a
  // length check alone would accept it.
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                          "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                          "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
                          " E621E1F8-C36C-495A-93FC-0C247A3E6E5"}) {
    EXPECT_FALSE(ZMUUID::fromString(bad).has_value()) << bad;
  }
}

// Number text must read the same under a locale whose decimal separator is a comma.
class CommaDecimalLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    saved_ = saved ? saved : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing (LOCPATH=" << (std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "")
        << ")";
    // Without a comma here the tests would pass without proving anything.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(CommaDecimalLocale, NumberTextGrammar) {
  // Commas are accepted only as separators of three-digit groups, whatever the locale. Whole
  // numbers beyond INT64_MAX become unsigned, and 2^64, one past UINT64_MAX, becomes a real.
  const std::pair<const char*, ZMObject> accepted[] = {
      {"0", 0}, {"42", 42}, {"-7", -7}, {"+7", 7}, {"0.5", 0.5}, {"-0.25", -0.25}, {".5", 0.5},
      {"5.", 5.0}, {"1,234", 1234}, {"1,234,567.5", 1234567.5}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 18446744073709551616.0},
  };
  for (const auto& [text, expected] : accepted) {
    ZMObject parsed = ZMNumberText::parse(text);
    EXPECT_EQ(parsed, expected) << text;
    // The kind is checked apart from the value: "5." must give a real, "42" must not.
    EXPECT_EQ(parsed.isReal(), expected.isReal()) << text;
  }
  for (const char* text : {"", "-", "+", ".", "0,5", "1,23", "1,2345", ",123", "123,", "1,,234", "1.2.3",
                           "1.2,3", " 1", "1 ", "nan", "inf", "-inf", "0x10", "1e5", "1E5", "12a", "--1",
                           "\xD9\xA1"}) {
    EXPECT_TRUE(ZMNumberText::parse(text).isNil()) << text;
  }
}

TEST_F(CommaDecimalLocale, WritingIsLocaleIndependent) {
  EXPECT_EQ(ZMFormat("%f", 5.0), "5.000000");
  EXPECT_EQ(ZMObject(0.5).description(), "0.5");
  // A locale's comma would turn this into [0,5], an array of two integers.
  EXPECT_EQ(ZMJSON::write(ZMObject(ZMArray{0.5}), false), "[0.5]");
  EXPECT_EQ(ZMJSON::read("[0.5]").objectAtIndex(0), ZMObject(0.5));
}

TEST(ZMText, Helpers) {
  // Only ASCII letters change; the two bytes of the accented letter pass through as they are.
  EXPECT_EQ(ZMText::asciiUppercase("Valid-\xC3\xA9x"), "VALID-\xC3\xA9X");
  EXPECT_EQ(ZMText::asciiLowercase("TRUE"), "true");
  EXPECT_EQ(ZMText::fixedDouble(1.23456, 4), "1.2346");
  // The fraction is dropped, not rounded up to the next minute.
  EXPECT_EQ(ZMText::utcDateDescription(59.9), "1970-01-01 00:00:59 +0000");
  EXPECT_TRUE(ZMText::isValidUTF8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // A sequence cut short, an overlong form, a surrogate, a code point above U+10FFFF, and a byte
  // that UTF-8 never uses.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(ZMText::isValidUTF8(bad)) << bad;
  }
}

}  // namespace
