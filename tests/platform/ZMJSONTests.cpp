/*
 * The tests pass values through the JSON writer and reader and compare exact bytes, rebuilt values
 * or refusals. Both sides report failure without throwing: the writer gives an empty optional, the
 * reader a nil object, and each can fill an error string. They differ at the top level, where the
 * writer takes only an array or a dictionary while the reader also accepts a bare scalar. That is
 * why many tests wrap a single value in an array before writing it. Depth is limited on both sides
 * by the same constant, and the tests probe it exactly at the limit and one past it.
 */
#include "platform/ZMJSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "testing/ZMNestedValue.hpp"

namespace {

TEST(ZMJSON, RoundTripsEveryJSONKind) {
  // The numbers sit where precision is easily lost: 0.1 has no exact binary form and 5e-324 is the
  // smallest positive double, so equality after the round trip needs enough digits in the text to
  // rebuild the same double.
  const ZMObject document(ZMDictionary{
      {"null", ZMObject::null()},
      {"yes", true},
      {"no", false},
      {"integer", -42},
      {"large", std::numeric_limits<std::uint64_t>::max()},
      {"real", 0.1},
      {"tiny", 5e-324},
      {"text", "quote \" backslash \\ newline \n tab \t control \x01 unicode \xC3\xA9"},
      {"empty", ""},
      {"array", ZMArray{1, "two", ZMArray{}, ZMDictionary{}}},
      {"object", ZMDictionary{{"nested", ZMDictionary{{"deeper", ZMArray{ZMObject::null()}}}}}},
  });
  for (bool pretty : {false, true}) {
    auto text = ZMJSON::write(document, pretty);
    ASSERT_TRUE(text.has_value());
    std::string error;
    ZMObject back = ZMJSON::read(*text, &error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(back, document) << *text;
    // Order of keys is kept.
    ASSERT_TRUE(back.isDictionary());
    EXPECT_EQ(back.dictionaryValue().entries().front().first, "null");
    EXPECT_EQ(back.dictionaryValue().entries().back().first, "object");
  }
}

TEST(ZMJSON, WritesCompactAndPrettyText) {
  const ZMObject document(ZMDictionary{{"a", ZMArray{true, 1, 1.5}}, {"b", ZMDictionary{}}});
  EXPECT_EQ(ZMJSON::write(document, false), R"({"a":[true,1,1.5],"b":{}})");
  EXPECT_EQ(ZMJSON::write(document, true), "{\n  \"a\": [\n    true,\n    1,\n    1.5\n  ],\n  \"b\": {}\n}");
  // A double with a whole value is written without a fraction, so 5.0 becomes 5, which the reader
  // takes for an integer. Negative zero keeps its sign.
  EXPECT_EQ(ZMJSON::write(ZMObject(ZMArray{5.0, 1e21, -0.0}), false), "[5,1e+21,-0]");
}

TEST(ZMJSON, WritesScalarsAtTheirEdgesAsTheseExactBytes) {
  const std::pair<ZMObject, std::string> table[] = {
      {ZMObject(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {ZMObject(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {ZMObject(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {ZMObject(std::int64_t{0}), "0"},
      {ZMObject(std::int64_t{-1}), "-1"},
      {ZMObject(std::uint64_t{0}), "0"},
      {ZMObject(true), "true"},
      {ZMObject(false), "false"},
      {ZMObject::null(), "null"},
  };
  for (const auto& [value, expected] : table) {
    // The array is needed because write refuses a scalar at the top level, while appendCompact
    // below takes the same value bare.
    EXPECT_EQ(ZMJSON::write(ZMObject(ZMArray{value}), false), "[" + expected + "]") << expected;
    std::string appended = "x";
    EXPECT_TRUE(ZMJSON::appendCompact(appended, value, 0));
    // The leading x shows that the value is added after what the string already holds, not written
    // over it.
    EXPECT_EQ(appended, "x" + expected);
  }
}

// Keys are escaped as texts are, with their colon after them, in compact and pretty text alike.
TEST(ZMJSON, WritesKeysThatNeedEscapesAsTheseExactBytes) {
  const ZMObject document(ZMDictionary{{"a\"b", 1}, {"\xC3\xA9\x01", 2}, {std::string(20, 'k') + "\\", 3}});
  // Only the quote, the backslash and the control character change. The two bytes C3 A9 are valid
  // UTF-8 and stay as they are.
  const std::string keys[] = {"\"a\\\"b\"", "\"\xC3\xA9\\u0001\"", "\"" + std::string(20, 'k') + "\\\\\""};
  EXPECT_EQ(ZMJSON::write(document, false), "{" + keys[0] + ":1," + keys[1] + ":2," + keys[2] + ":3}");
  EXPECT_EQ(ZMJSON::write(document, true),
            "{\n  " + keys[0] + ": 1,\n  " + keys[1] + ": 2,\n  " + keys[2] + ": 3\n}");
  std::string appended = "x";
  ZMJSON::appendKey(appended, "a\"b");
  // appendKey gives the compact form, with the colon directly after the closing quote; the space
  // after a colon belongs to pretty text only.
  EXPECT_EQ(appended, "x" + keys[0] + ":");
}

TEST(ZMJSON, ValidityRulesOutWhatJSONCannotHold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The entries fail for two reasons. The upper ones hold something JSON has no form for, at
  // whatever depth, so the check has to look through nested containers. The string, the number and
  // the null at the top are refused for their place: a null inside a dictionary passes at the end
  // of this test.
  const std::pair<const char*, ZMObject> invalid[] = {
      {"NaN", ZMObject(ZMArray{nan})},
      {"infinity", ZMObject(ZMArray{inf})},
      {"negative infinity", ZMObject(ZMDictionary{{"x", -inf}})},
      {"date", ZMObject(ZMDictionary{{"when", ZMObject::date(0)}})},
      {"data", ZMObject(ZMArray{ZMObject::data("x")})},
      {"opaque", ZMObject(ZMArray{ZMObject::opaque(nullptr, "o")})},
      {"deeply nested date", ZMObject(ZMArray{ZMArray{ZMDictionary{{"d", ZMObject::date(0)}}}})},
      {"top-level string", ZMObject("s")},
      {"top-level number", ZMObject(42)},
      {"top-level null", ZMObject::null()},
      {"nil", ZMObject()},
  };
  for (const auto& [name, object] : invalid) {
    EXPECT_FALSE(ZMJSON::isValidJSONObject(object)) << name;
    std::string error;
    EXPECT_FALSE(ZMJSON::write(object, false, &error).has_value()) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  EXPECT_TRUE(ZMJSON::isValidJSONObject(ZMObject(ZMArray{})));
  EXPECT_TRUE(ZMJSON::isValidJSONObject(ZMObject(ZMDictionary{{"n", ZMObject::null()}})));
}

TEST(ZMJSON, ReadsFragments) {
  EXPECT_EQ(ZMJSON::read("42"), ZMObject(42));
  EXPECT_TRUE(ZMJSON::read("42").isIntegral());
  EXPECT_EQ(ZMJSON::read("\"s\""), ZMObject("s"));
  EXPECT_TRUE(ZMJSON::read("true").isBool());
  EXPECT_TRUE(ZMJSON::read("null").isNull());
  EXPECT_TRUE(ZMJSON::read("1.5").isReal());
  // This is 2^64 - 1, too large for a signed 64-bit integer, so the value needs the unsigned kind
  // to stay exact.
  EXPECT_EQ(ZMJSON::read("18446744073709551615").kind(), ZMObject::Kind::Unsigned);
}

TEST(ZMJSON, MalformedTextGivesAMessageAndNoException) {
  // C3 opens a two-byte sequence, but 28 is an opening parenthesis and not a continuation byte.
  const std::string badUTF8 = "\"\xC3\x28\"";
  // The brackets balance, so the depth is the only thing wrong with this text. The same shape with
  // one level fewer is accepted at the end of the test.
  std::string deep(ZMJSON::kMaximumDepth + 1, '[');
  deep += std::string(ZMJSON::kMaximumDepth + 1, ']');
  const std::string malformed[] = {"", "{", "[1,]", "{\"a\" 1}", "tru", "01", "{'a':1}", "[1] x", badUTF8, deep};
  for (const std::string& text : malformed) {
    std::string error;
    // Declared outside the macro, because a variable declared in the macro's statement would be
    // gone by the time of the checks below.
    ZMObject result;
    EXPECT_NO_THROW(result = ZMJSON::read(text, &error));
    EXPECT_TRUE(result.isNil()) << text.substr(0, 20);
    EXPECT_FALSE(error.empty()) << text.substr(0, 20);
  }
  std::string allowed(ZMJSON::kMaximumDepth, '[');
  allowed += std::string(ZMJSON::kMaximumDepth, ']');
  EXPECT_TRUE(ZMJSON::read(allowed).isArray());
}

// A value nested deeper than the reader takes is refused by the writer too, without following it
// down: 100,000 levels would end the process.
TEST(ZMJSON, AValueNestedDeeperThanTheLimitIsRefusedWithoutBeingFollowed) {
  for (const int levels : {ZMJSON::kMaximumDepth, ZMJSON::kMaximumDepth + 1, 10000, 100000}) {
    SCOPED_TRACE(levels);
    const ZMObject value = zmNestedDictionary(levels);
    const bool withinBool = levels <= ZMJSON::kMaximumDepth;
    EXPECT_EQ(ZMJSON::isValidJSONObject(value), withinBool);
    for (bool pretty : {false, true}) {
      std::string error;
      const std::optional<std::string> text = ZMJSON::write(value, pretty, &error);
      EXPECT_EQ(text.has_value(), withinBool);
      // The expectation above does not stop the test when it fails, so the optional is tested
      // again before it is dereferenced.
      if (text && withinBool) {
        EXPECT_EQ(ZMJSON::read(*text), value);
      } else {
        // The message spells out the limit, so this text has to change together with
        // kMaximumDepth.
        EXPECT_NE(error.find("deeper than 512"), std::string::npos) << error;
      }
    }
  }
}

// An object written from its entries is the text of the dictionary holding them, and is refused
// where that dictionary's text is.
TEST(ZMJSON, AnObjectWrittenFromItsEntriesIsItsDictionarysText) {
  // The two nested entries stand on either side of the depth limit, since the outer dictionary is
  // a level of its own: with a limit of 512, 511 levels inside it still fit and 512 make 513. That
  // second one, the infinity and the date are the cases with no text at all.
  const std::vector<ZMDictionary> dictionaries{
      {},
      {{"price", 1.5}, {"name", "quote \" backslash \\ control \x01 \xC3\xA9 \xff"}, {"count", -3}},
      {{"large", std::numeric_limits<std::uint64_t>::max()}, {"yes", true}, {"null", ZMObject::null()},
       {"array", ZMArray{1, "two", ZMDictionary{{"k", "v"}}}}},
      {{"key \n", ""}, {"nested", zmNestedDictionary(ZMJSON::kMaximumDepth - 1)}},
      {{"nested", zmNestedDictionary(ZMJSON::kMaximumDepth)}},
      {{"text", "before"}, {"infinite", std::numeric_limits<double>::infinity()}},
      {{"date", ZMObject::date(1)}},
  };
  for (const ZMDictionary& dictionary : dictionaries) {
    std::vector<ZMJSON::ZMJSONEntry> entries;
    // An entry holds a pointer to the value, so the loop must bind by reference. With a copied
    // pair the pointer would dangle as soon as the iteration ended.
    for (const auto& [key, value] : dictionary) entries.push_back({key, &value});
    // For a refused dictionary write returns an empty optional, so equality then asks writeObject
    // for no text either, even where an earlier entry could have been written.
    EXPECT_EQ(ZMJSON::writeObject(entries), ZMJSON::write(ZMObject(dictionary), false));
  }
}

TEST(ZMJSON, ANumberBeyondADoublesRangeReadsAsTheLargestFiniteNumberOfItsSign) {
  // This is about 1.8e308. In the table below -0.1e310 is -1e309 and so becomes the negative
  // limit, 1e308 still fits and is unchanged, and 1e-999 is too small rather than too large and
  // reads as zero.
  const double largest = std::numeric_limits<double>::max();
  const struct {
    std::string text;
    ZMObject value;
  } cases[] = {
      {"1e999", largest},
      {"-1E+400", -largest},
      {"[2.5e309, -0.1e310, 1e-999, 1e308]", ZMArray{largest, -largest, 0.0, 1e308}},
      {"1" + std::string(400, '0'), largest},
      {R"({"success": false, "x": 1e999})", ZMDictionary{{"success", false}, {"x", largest}}},
      // Only numbers change: the same text inside a string stays.
      {R"(["1e999", "\"1e999", 1e999])", ZMArray{"1e999", "\"1e999", largest}},
  };
  for (const auto& c : cases) {
    std::string error;
    const ZMObject value = ZMJSON::read(c.text, &error);
    EXPECT_TRUE(error.empty()) << c.text.substr(0, 40) << ": " << error;
    EXPECT_EQ(value, c.value) << c.text.substr(0, 40);
    // The value must also be writable again, which an infinity would not be.
    EXPECT_TRUE(ZMJSON::write(ZMObject(ZMArray{value}), false).has_value()) << c.text.substr(0, 40);
  }
  // Text that is not JSON otherwise stays not JSON.
  for (const char* text : {"[1e999,]", "1e999x", "{\"a\": 1e999", "[1e999, 01e999]", "[1e999, 1e999e9]"}) {
    // Replacing an oversized number must not hide an error around it or in it: 01e999 has a
    // leading zero and 1e999e9 a second exponent, and both refuse the whole document.
    EXPECT_TRUE(ZMJSON::read(text).isNil()) << text;
  }
}

TEST(ZMJSON, AReaderWithALimitRefusesADocumentOfMoreValues) {
  // The text holds one value more than the count given: zeros(3) is [0,0,0], three numbers and
  // their array.
  const auto zeros = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
  };
  std::string error;
  // The array counts as a value too.
  EXPECT_EQ(ZMJSON::read(zeros(99'999), 100'000, &error).count(), 99'999u);
  EXPECT_TRUE(error.empty()) << error;
  // One zero more than above makes 100,001 values with the array, just over the limit, so the
  // limit itself is still allowed.
  EXPECT_TRUE(ZMJSON::read(zeros(100'000), 100'000, &error).isNil());
  EXPECT_NE(error.find("100000 values"), std::string::npos) << error;
  // Keys are not values: an object, an array, a number, an object and a null.
  const std::string nested = R"({"a": [1, {"b": null}]})";
  EXPECT_TRUE(ZMJSON::read(nested, 5).isDictionary());
  EXPECT_TRUE(ZMJSON::read(nested, 4).isNil());
  EXPECT_EQ(ZMJSON::read(zeros(200'000)).count(), 200'000u);  // no limit by default
}

TEST(ZMJSON, RepeatedKeyKeepsTheLaterValue) {
  ZMObject object = ZMJSON::read(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(object.objectForKey("a"), ZMObject(3));
  // The repeated key replaces its value and adds no second entry, so three pairs leave two.
  EXPECT_EQ(object.count(), 2u);
}

TEST(ZMJSON, WritesTextThatIsNotUTF8AsValidJSON) {
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  const ZMObject document(ZMArray{std::string("a\xFF" "b")});
  auto text = ZMJSON::write(document, false);
  ASSERT_TRUE(text.has_value());
  // EF BF BD is U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(*text, "[\"a\xEF\xBF\xBD" "b\"]");
  EXPECT_TRUE(ZMJSON::read(*text).isArray());
}

// Multi-byte sequences whole and broken, marks and control characters, in runs shorter and longer
// than a word and than a block: exactly these bytes.
TEST(ZMJSON, WritesEachTextAsTheseExactBytes) {
  const std::string bad = "\xEF\xBF\xBD";
  // Each byte that belongs to no valid sequence gets its own replacement, so a cut-off E2 82
  // yields two and F4 90 80 80 yields four. A broken lead byte must not swallow what follows:
  // after C3 the quote is still escaped, or it would end the string early. The byte 7F is written
  // as it stands.
  const std::pair<std::string, std::string> table[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {"\xC0\x80 overlong", bad + bad + " overlong"},
      {"\xED\xA0\x80 surrogate", bad + bad + bad + " surrogate"},
      {"\xF4\x90\x80\x80 beyond", bad + bad + bad + bad + " beyond"},
      {"cut at the end \xE2\x82", "cut at the end " + bad + bad},
      {"\xC3\" lead before a mark", bad + "\\\" lead before a mark"},
      {"\xF8\x88\x80\x80\x80", bad + bad + bad + bad + bad},
      {"\x80\xBF\xC3", bad + bad + bad},
      {"tab\tnl\ncr\rbs\bff\f\x01\x1F\x7F\\", "tab\\tnl\\ncr\\rbs\\bff\\f\\u0001\\u001f\x7F\\\\"},
      {"{\"a\":\"b\",\"c\":[1,2]}", "{\\\"a\\\":\\\"b\\\",\\\"c\\\":[1,2]}"},
      {"", ""},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(17, 'a') + "\"" + std::string(14, 'b') + "\x1F" + std::string(9, 'c') + "\xC3\xA9",
       std::string(17, 'a') + "\\\"" + std::string(14, 'b') + "\\u001f" + std::string(9, 'c') + "\xC3\xA9"},
      {std::string(33, 'a') + "\\" + std::string(5, 'b') + "\x7F\xFF",
       std::string(33, 'a') + "\\\\" + std::string(5, 'b') + "\x7F" + bad},
  };
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(ZMJSON::write(ZMObject(ZMArray{ZMObject(text)}), false), "[\"" + expected + "\"]") << text;
  }
}

// Every byte value, at every place of a text scanned in words and byte by byte, and of one scanned
// in blocks and a last block overlapping them: an ASCII byte reads back as itself (escaped where
// it must be), any other alone as the replacement.
TEST(ZMJSON, WritesEveryByteAtEveryPlaceOfAText) {
  // With blocks of 16, 43 bytes make two whole blocks and 11 bytes over. A last block ending at
  // the end of the text then starts at 27 and sees bytes 27 to 31 a second time, which must not
  // write them twice. The 11 bytes of the shorter text are one word of 8 and three single bytes.
  for (const std::size_t length : {std::size_t{8 + 3}, std::size_t{16 + 16 + 11}}) {
    for (int byte = 0; byte < 256; ++byte) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        const std::optional<std::string> written = ZMJSON::write(ZMObject(ZMArray{ZMObject(text)}), false);
        ASSERT_TRUE(written.has_value());
        std::string expected = text;
        // Its neighbours are all the letter a, so a byte from 80 up can never complete a sequence
        // here. The replacement makes the expected text two bytes longer.
        if (byte >= 0x80) expected.replace(at, 1, "\xEF\xBF\xBD");
        // An assertion that ends the test at the first mismatch keeps a fault from being reported
        // for up to 13,824 combinations.
        ASSERT_EQ(ZMJSON::read(*written).objectAtIndex(0), ZMObject(expected)) << "byte " << byte << " at " << at;
      }
    }
  }
}

// Texts dense with escapes (a JSON text held as a string, nothing but marks, nothing but control
// characters, which grow sixfold, and UTF-8 among them), long enough to be scanned in blocks: each
// reads back as itself.
TEST(ZMJSON, TextsDenseWithEscapesReadBackAsThemselves) {
  std::string controls;
  for (int round = 0; round < 40; ++round) {
    for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  }
  const std::string texts[] = {
      R"({"key0":"value 1-0xxxxxxxx","key1":"v\\al\"ue","key3":12})",
      std::string(1000, '"'),
      std::string(999, '\\'),
      controls,
      "\xC3\xA9\"\x01\xE2\x82\xAC\\\n\xF0\x9F\x98\x80" + std::string(17, '"') + "\xC3\xA9",
  };
  for (const std::string& text : texts) {
    // The prefix moves the text against the block boundaries: it starts at the front of the first
    // 16 bytes, inside them, or inside the second 16.
    for (const std::size_t prefix : {std::size_t{0}, std::size_t{5}, std::size_t{21}}) {
      const std::string whole = std::string(prefix, 'p') + text;
      const std::optional<std::string> written = ZMJSON::write(ZMObject(ZMArray{ZMObject(whole)}), false);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(ZMJSON::read(*written).objectAtIndex(0), ZMObject(whole)) << prefix;
    }
  }
}

}  // namespace
