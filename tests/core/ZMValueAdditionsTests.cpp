#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/ZMDateAdditions.hpp"
#include "platform/ZMClock.hpp"
#include "testing/ZMVirtualTimeTest.hpp"
#include "core/ZMDictionaryAdditions.hpp"
#include "core/ZMNumberAdditions.hpp"
#include "core/ZMStringAdditions.hpp"
#include "core/ZumbrilLogController.hpp"
#include "testing/ZMLogCapture.hpp"

namespace {

using ::testing::ElementsAre;

// The UTF-8 bytes of the no-break space U+00A0, which ends the text of a logged warning.
const std::string kNBSP = "\xC2\xA0";

// --- dictionary

TEST(ZMDictionaryAdditions, JSONTextCompactAndPretty) {
  // Created before the calls so that it sees their output. The last check uses it to prove that
  // neither valid JSON nor a nil dictionary announces a warning.
  ZMLogCapture capture;
  const ZMObject dictionary(ZMDictionary{{"a", 1}, {"b", ZMArray{true, ZMObject::null()}}});
  EXPECT_EQ(jsonStringWithPrettyPrintBool(dictionary, false), "{\"a\":1,\"b\":[true,null]}");
  EXPECT_EQ(jsonStringWithPrettyPrintBool(dictionary, true), "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}");
  EXPECT_EQ(jsonStringWithPrettyPrintBool(ZMObject(ZMDictionary{}), false), "{}");
  // Nil is no dictionary at all and gives no text, unlike the empty dictionary above, which gives
  // "{}".
  EXPECT_EQ(jsonStringWithPrettyPrintBool(ZMObject(), true), std::nullopt);
  EXPECT_TRUE(capture.userInfos().empty());
}

// A date has no JSON form and NaN is not a JSON number, so either entry alone would rule out JSON
// text. The description keeps "when" before "nan", the order in which they were given.
TEST(ZMDictionaryAdditions, DictionaryThatIsNotJSONWarnsAndWritesItsDescription) {
  ZMLogCapture capture;
  const ZMObject dictionary(ZMDictionary{{"when", ZMObject::date(0.0)}, {"nan", std::nan("")}});
  EXPECT_EQ(jsonStringWithPrettyPrintBool(dictionary, true), std::nullopt);
  EXPECT_THAT(capture.records(),
              ElementsAre("\nZUMBRIL NSDICTIONARY - WARNING - Unable to return JSON string because dictionary is not "
                          "valid JSON\n" + kNBSP,
                          "Non-JSON Dictionary: {\n    when = 1970-01-01 00:00:00 +0000;\n    nan = nan;\n}"));
  // Two records but one announcement: the description is written to the console without a
  // notification of its own. The warning's user info does not carry the dictionary either.
  ASSERT_EQ(capture.userInfos().size(), 1u);
  EXPECT_EQ(capture.userInfos()[0].objectForKey("classNameString"), ZMObject("NSDictionary"));
  EXPECT_FALSE(capture.userInfos()[0].dictionaryValue().contains("dictionary"));

  // Below the warn level neither record is written; the warning is still announced.
  capture.clear();
  // Level 2 lets only errors through, and the warning has level 3.
  ZumbrilLogController::shared().changeLogLevelEnum(2);
  EXPECT_EQ(jsonStringWithPrettyPrintBool(dictionary, false), std::nullopt);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(capture.userInfos().size(), 1u);
}

TEST(ZMDictionaryAdditions, PlaceholderForAMissingValue) {
  EXPECT_EQ(dictionaryValueWithObject(ZMObject()), ZMObject("(nil)"));
  const ZMObject empty("");
  // Identity, not equality, is checked: a value that is present must come back as the same object.
  // An empty string and a JSON null both count as present, and only nil gets the placeholder.
  EXPECT_TRUE(ZMObject::identical(dictionaryValueWithObject(empty), empty));
  const ZMObject null = ZMObject::null();
  EXPECT_TRUE(ZMObject::identical(dictionaryValueWithObject(null), null));
}

// --- number

TEST(ZMNumberAdditions, RoundingHalfUpByTheFormula) {
  // The results follow floor(x * 10^places + 0.5) / 10^places. So -2.5 goes up to -2, as
  // floor(-2.0) is -2, and 234.5678 to -1 places gives floor(23.95678) * 10 = 230. Binary
  // fractions matter too: 1.005 * 100 is slightly below 100.5, so the result is 1.0 and not 1.01.
  // The same happens to 0.00015 at four places, which gives 0.0001.
  const std::tuple<double, std::int64_t, double> cases[] = {
      {0.5, 0, 1.0},          {2.5, 0, 3.0},         {-0.5, 0, 0.0},        {-2.5, 0, -2.0},
      {234.5678, -1, 230.0},  {123.456, -2, 100.0},  {1.23456, 4, 1.2346},  {0.00005, 4, 0.0001},
      {-0.00005, 4, 0.0},     {-0.00015, 4, -0.0001}, {0.00015, 4, 0.0001}, {1.005, 2, 1.0},
      {12.0, 4, 12.0},        {-7.25, 1, -7.2},
  };
  for (const auto& [x, places, expected] : cases) {
    EXPECT_EQ(numberRoundedToDecimalPlacesQuantity(x, places), expected) << x << " to " << places;
  }
  // Server times are rounded to four places, with the same result for 0.00015 as in the table.
  EXPECT_EQ(roundedForServerTimeIntervalNumber(1.23456789), 1.2346);
  EXPECT_EQ(roundedForServerTimeIntervalNumber(0.00015), 0.0001);
}

// The powers of ten kept for the places most asked give the formula's answer to the bit, at
// every number of places, kept or not.
TEST(ZMNumberAdditions, RoundingIsTheFormulasAnswerAtEveryNumberOfPlaces) {
  for (std::int64_t places = -3; places <= 20; ++places) {
    const double scale = std::pow(10.0, static_cast<double>(places));
    for (const double x : {0.0, 1.23456789012345, -9876.54321, 0.00015, 1e-9, 123456789.987654321}) {
      const double expected = std::floor(x * scale + 0.5) / scale;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(numberRoundedToDecimalPlacesQuantity(x, places)),
                std::bit_cast<std::uint64_t>(expected))
          << x << " to " << places;
    }
  }
}

TEST(ZMNumberAdditions, RoundingAFiniteNumberNeverGivesAnInfinity) {
  // Numbers this large are whole: rounding keeps them, though scaling them up would overflow.
  const double largest = std::numeric_limits<double>::max();
  // At four places 1e305 would scale to 1e309, beyond the largest double of about 1.8e308. At two
  // places only the largest value would overflow, while 1e305 still fits and must come back
  // exactly as well.
  for (const double x : {largest, -largest, 1e305, -1e305}) {
    EXPECT_EQ(roundedForServerTimeIntervalNumber(x), x) << x;
    EXPECT_EQ(numberRoundedToDecimalPlacesQuantity(x, 2), x) << x;
  }
}

// The kind is checked apart from the value, because an integer 3 has to turn into a real 3.0 even
// when rounding changes nothing. A boolean counts as a number, so true gives 1.0. Text is not
// parsed: "1.5" gives nil, just as nil does.
TEST(ZMNumberAdditions, NumberObjectsBecomeRealNumbers) {
  const ZMObject rounded = numberRoundedToDecimalPlacesQuantity(ZMObject(3), 2);
  EXPECT_EQ(rounded.kind(), ZMObject::Kind::Real);
  EXPECT_EQ(rounded.doubleValue(), 3.0);
  EXPECT_EQ(roundedForServerTimeIntervalNumber(ZMObject(0.123456)), ZMObject(0.1235));
  EXPECT_EQ(roundedForServerTimeIntervalNumber(ZMObject(true)).doubleValue(), 1.0);
  EXPECT_TRUE(roundedForServerTimeIntervalNumber(ZMObject()).isNil());
  EXPECT_TRUE(roundedForServerTimeIntervalNumber(ZMObject("1.5")).isNil());
}

// --- date

TEST(ZMDateAdditions, UnixTimeTruncatesAndSaturates) {
  const double twoTo63 = 9223372036854775808.0;
  // Fractions are cut off, not rounded, so 59.9 gives 59. Doubles just above 2^63 lie 2048 apart,
  // so 2^63 + 4096 is exact, and it shows that results beyond the signed 64-bit range survive.
  // Negative times and NaN give 0, and 1e30 stops at the largest unsigned value.
  const std::tuple<double, std::uint64_t, std::string> cases[] = {
      {59.9, 59, "59"},
      {0.0, 0, "0"},
      {1700000000.999, 1700000000, "1700000000"},
      {twoTo63 + 4096.0, 9223372036854779904ULL, "9223372036854779904"},
      {-1.5, 0, "0"},
      {1e30, std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::nan(""), 0, "0"},
  };
  for (const auto& [seconds, unix, text] : cases) {
    EXPECT_EQ(unixTime(ZMObject::date(seconds)), unix) << seconds;
    EXPECT_EQ(unixTimeString(ZMObject::date(seconds)), text) << seconds;
  }
  // The number form has no way to say "no date" and gives 0, while the text form gives no value. A
  // plain number such as 59 is not taken for a date.
  EXPECT_EQ(unixTime(ZMObject()), 0u);
  EXPECT_EQ(unixTimeString(ZMObject()), std::nullopt);
  EXPECT_EQ(unixTimeString(ZMObject(59)), std::nullopt);
}

using ZMDateAdditionsInVirtualTime = ZMVirtualTimeTest;

TEST_F(ZMDateAdditionsInVirtualTime, AgeIsNowMinusTheDate) {
  const double now = ZMClock::now();
  EXPECT_DOUBLE_EQ(agoTimeInterval(ZMObject::date(now - 100.0)), 100.0);
  // Moves the virtual clock without waiting, so the same date is now 100 + 30 = 130 seconds old. A
  // date 3600 seconds after the start is still 3570 ahead, which gives a negative age.
  advanceBy(30);
  EXPECT_DOUBLE_EQ(agoTimeInterval(ZMObject::date(now - 100.0)), 130.0);
  EXPECT_DOUBLE_EQ(agoTimeInterval(ZMObject::date(now + 3600.0)), -3570.0);
  EXPECT_EQ(agoTimeInterval(ZMObject()), 0.0);
}

// Sets LC_TIME and TZ for one test and puts them back.
class DateStyleText : public ::testing::Test {
 protected:
  // Passing a null locale only asks for the current one. Both results are copied into strings,
  // because later setlocale and setenv calls may overwrite or invalidate the returned pointers.
  void SetUp() override {
    const char* locale = std::setlocale(LC_TIME, nullptr);
    savedLocale_ = locale ? locale : "C";
    const char* zone = std::getenv("TZ");
    hadZone_ = zone != nullptr;
    if (zone) savedZone_ = zone;
  }
  void TearDown() override {
    std::setlocale(LC_TIME, savedLocale_.c_str());
    // An unset TZ and an empty one mean different things to the C library, so the flag decides
    // between restoring the text and removing the variable.
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library read the restored TZ again, so that later tests do not keep this test's
    // zone.
    tzset();
  }
  // Must return void, because ASSERT_NE leaves the function with a plain return. The message shows
  // LOCPATH, as a missing locale is usually a matter of where the system looks for locales.
  void use(const char* locale, const char* zone) {
    ASSERT_NE(std::setlocale(LC_TIME, locale), nullptr)
        << locale << " is missing (LOCPATH=" << (std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "") << ")";
    setenv("TZ", zone, 1);
  }

 private:
  std::string savedLocale_;
  std::string savedZone_;
  bool hadZone_ = false;
};

using Style = ZMDateFormatterStyle;

struct StyleCase {
  Style date;
  Style time;
  std::string text;
};

// On a failure the two styles are printed as numbers, which identifies the case inside the loop.
void expectStyles(const ZMObject& date, std::initializer_list<StyleCase> cases) {
  for (const StyleCase& c : cases) {
    EXPECT_EQ(stringWithDateStyle(date, c.date, c.time), c.text)
        << static_cast<int>(c.date) << "/" << static_cast<int>(c.time);
  }
}

TEST_F(DateStyleText, CLocaleInUTC) {
  use("C", "UTC0");
  // 2024-01-02 13:04:05.75 UTC
  expectStyles(ZMObject::date(1704200645.75), {
                                                  {Style::None, Style::None, ""},
                                                  {Style::Short, Style::None, "01/02/24"},
                                                  {Style::Medium, Style::None, "02 Jan 2024"},
                                                  {Style::Long, Style::None, "02 January 2024"},
                                                  {Style::Full, Style::None, "Tuesday, 02 January 2024"},
                                                  {Style::None, Style::Short, "13:04"},
                                                  {Style::None, Style::Medium, "13:04:05"},
                                                  {Style::None, Style::Long, "13:04:05 UTC"},
                                                  {Style::None, Style::Full, "13:04:05 UTC (UTC+0000)"},
                                                  {Style::Medium, Style::Long, "02 Jan 2024 13:04:05 UTC"},
                                                  {Style::Short, Style::Short, "01/02/24 13:04"},
                                              });
  // Nil, NaN and a time too large for a calendar date give no text at all. This differs from the
  // style pair None and None, which gives an empty string for a valid date.
  EXPECT_EQ(stringWithDateStyle(ZMObject(), Style::Medium, Style::Long), std::nullopt);
  EXPECT_EQ(stringWithDateStyle(ZMObject::date(std::nan("")), Style::Medium, Style::Long), std::nullopt);
  EXPECT_EQ(stringWithDateStyle(ZMObject::date(1e300), Style::Medium, Style::Long), std::nullopt);
}

TEST_F(DateStyleText, CurrentLocaleAndTimeZone) {
  // The zone is spelled out as a POSIX rule, so no time zone database is needed. The sign is
  // reversed in this notation: CET-1 lies one hour east of UTC. Summer time runs from the last
  // Sunday of March to the last Sunday of October. The locale changes the short date as well as
  // the names: 02.01.2024 here, 01/02/24 in the C locale.
  use("de_DE.UTF-8", "CET-1CEST,M3.5.0,M10.5.0/3");
  // 2024-01-02 13:04:05 UTC is 14:04:05 CET; 2024-07-02 13:04:05 UTC is 15:04:05 CEST.
  expectStyles(ZMObject::date(1704200645.0), {
                                                 {Style::Short, Style::None, "02.01.2024"},
                                                 {Style::Long, Style::None, "02 Januar 2024"},
                                                 {Style::Full, Style::Full, "Dienstag, 02 Januar 2024 14:04:05 CET (UTC+0100)"},
                                                 {Style::Medium, Style::Long, "02 Jan 2024 14:04:05 CET"},
                                             });
  expectStyles(ZMObject::date(1719925445.0), {{Style::None, Style::Long, "15:04:05 CEST"}});
  // An hour before 1970 in UTC is local midnight of the first of January 1970.
  expectStyles(ZMObject::date(-3600.0), {{Style::Short, Style::Medium, "01.01.1970 00:00:00"}});
}

// --- text

TEST(ZMStringAdditions, JSONObjectAllowsFragmentsAndGivesNilForOtherText) {
  // JSON null gives a null object, which is distinct from the nil given for text that cannot be
  // read. Text left over after a complete value, as in "42 43", also gives nil. Failures are
  // silent, as the empty capture shows.
  ZMLogCapture capture;
  EXPECT_EQ(jsonObject("42"), ZMObject(42));
  EXPECT_EQ(jsonObject("\"text\""), ZMObject("text"));
  EXPECT_EQ(jsonObject("true"), ZMObject(true));
  EXPECT_TRUE(jsonObject("null").isNull());
  EXPECT_EQ(jsonObject("{\"a\":[1,2.5]}"), ZMObject(ZMDictionary{{"a", ZMArray{1, 2.5}}}));
  for (const char* text : {"", "nope", "{\"a\":", "42 43", "\xFF"}) EXPECT_TRUE(jsonObject(text).isNil()) << text;
  EXPECT_TRUE(capture.records().empty());
}

TEST(ZMStringAdditions, NumericMeansEveryCharacterIsADecimalDigit) {
  // Every character must be a digit in some script, so signs, points and spaces fail, as does an
  // empty text. The literal with the Thai digit is split in two because a hex escape would
  // otherwise take the following 2 as part of itself.
  const std::pair<const char*, bool> cases[] = {
      {"0123", true},
      {"9", true},
      {"\xD9\xA0\xD9\xA1\xD9\xA9", true},             // Arabic-Indic 0 1 9
      {"\xE0\xA5\xA7\xE0\xA5\xA8", true},             // Devanagari 1 2
      {"\xEF\xBC\x91\xEF\xBC\x92", true},             // fullwidth 1 2
      {"\xF0\x9D\x9F\x8E\xF0\x9D\x9F\xBF", true},     // mathematical digits U+1D7CE, U+1D7FF
      {"1\xE0\xB9\x95" "2", true},                    // mixed with Thai 5
      {"", false},
      {"12.5", false},
      {"-1", false},
      {"1 2", false},
      {"12a", false},
      {"\xC2\xBD", false},                            // one half (a number, not a decimal digit)
      {"\xC2\xB2", false},                            // superscript two
      {"\xE2\x85\xAB", false},                        // Roman numeral twelve
      {"\xD9\xA0\xD9", false},                        // cut-off UTF-8
      {"1\xFF", false},
  };
  for (const auto& [text, numeric] : cases) {
    EXPECT_EQ(isNumericBool(text), numeric) << text;
    EXPECT_EQ(isNumericBoolWithString(ZMObject(text)), numeric) << text;
  }
  // An object that is not text is never numeric here, not even the number 12.
  EXPECT_FALSE(isNumericBoolWithString(ZMObject()));
  EXPECT_FALSE(isNumericBoolWithString(ZMObject(12)));
}

TEST(ZMStringAdditions, NumberMeansTheWholeTextReadsAsANumber) {
  // Commas pass only as thousands separators: "1,234" reads as a number and "1,5" does not. A sign
  // or a leading point is allowed, but exponents and leading spaces are not.
  const std::pair<const char*, bool> cases[] = {
      {"12", true}, {"-1.5", true}, {"+3", true}, {".5", true}, {"1,234", true},
      {"", false}, {"abc", false}, {"1,5", false}, {"1e5", false}, {" 1", false}, {"1.2.3", false},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(isNumberBool(text), number) << text;
}

TEST(ZMStringAdditions, EqualityAllowsNil) {
  const ZMObject a("a");
  // Two nils are equal, while nil and a text are not. Types count as well: the text "1" differs
  // from the number 1.
  const std::tuple<ZMObject, ZMObject, bool> cases[] = {
      {ZMObject(), ZMObject(), true}, {ZMObject(), a, false},     {a, ZMObject(), false},
      {a, a, true},                   {a, ZMObject("a"), true},    {a, ZMObject("b"), false},
      {ZMObject(""), ZMObject(""), true}, {ZMObject("1"), ZMObject(1), false},
  };
  for (const auto& [first, second, equal] : cases) {
    EXPECT_EQ(stringIsEqualToString(first, second), equal) << first.description() << " / " << second.description();
  }
}

}  // namespace
