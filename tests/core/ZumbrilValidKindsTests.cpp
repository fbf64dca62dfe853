// The typed kinds: conversions, bounds and their warnings, the boolean aliases, the scalar
// accessors and the wire-form blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/ZumbrilValidKinds.hpp"
#include "tests/core/ZumbrilValidTestSupport.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// NaN and the infinities are numbers by type, yet the number and date kinds turn them away with
// the same warning as an array or a dictionary.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// One input of a kind's check: what it becomes and the problem texts it logs.
struct Conversion {
  ZMObject input;
  ZMObject expected;
  // In the order logged, and complete: an empty list means that the input must pass, or fall back
  // to the default, without a warning.
  std::vector<std::string> problems;
};

class ZumbrilValidKindsTest : public ZumbrilValidTest {
 protected:
  // Runs each input through the same value object and compares both the result and the warnings.
  // It takes the base class, so one helper serves every kind tested here.
  void expectConversions(ZumbrilValid& valid, const std::vector<Conversion>& conversions) {
    for (const Conversion& conversion : conversions) {
      SCOPED_TRACE("input " + conversion.input.description());
      // Without this, warnings from the previous input, or from building the value, would count
      // against this one.
      log().clear();
      EXPECT_EQ(valid.validatedObjectForAnyObject(conversion.input, "kindContext"), conversion.expected);
      EXPECT_THAT(warningProblems(), ElementsAreArray(conversion.problems));
      // The context name handed to the check must come back in each warning, so that a log reader
      // can tell which call met the bad input. Inputs without warnings skip this loop.
      for (const ZMObject& entry : warningEntries()) {
        EXPECT_EQ(entry.objectForKey("reportingContextNameString"), ZMObject("kindContext"));
      }
    }
  }
};

// Logged for input that is no usable number at all. A string that does not parse, such as "soon",
// takes the default silently instead.
constexpr const char* kNotANumber = "Object is not an NSNumber (or cannot be resolved to an NSNumber)";

TEST_F(ZumbrilValidKindsTest, TimeIntervalConversionsAndBounds) {
  // The default is 30 and the bounds are 15 and 60. The default lies strictly between the bounds,
  // so a result of 30 can't be mistaken for a clamped one.
  auto valid = ZumbrilTimeIntervalValid::timeIntervalValidWithNameString(
      "Test.waitTimeIntervalValid", ZMObject(), 30, std::nullopt, std::nullopt, 15, 60, delegatePointer());
  const std::string below = "Number 5.000000 is below the minimumNumber of 15.000000";
  // Numeric strings are converted before the bounds apply: "90" becomes 90 and is cut to 60, and
  // "-1,000.5" is read with its grouping comma as -1000.5 and raised to 15. An exponent is not
  // accepted: "1e3" gives the default 30 and not 60, which a value of 1000 would be cut to. The
  // bounds themselves, 15 and 60, pass without a warning.
  expectConversions(*valid, {
      {5, 15, {below}},
      {"90", 60, {"Number 90.000000 is above the maximumNumber of 60.000000"}},
      {"30", 30, {}},
      {"-1,000.5", 15, {"Number -1000.500000 is below the minimumNumber of 15.000000"}},
      {15, 15, {}},
      {60.0, 60.0, {}},
      {"soon", 30, {}},
      {" 30", 30, {}},
      {"1e3", 30, {}},
      {kNaN, 30, {kNotANumber}},
      {kInfinity, 30, {kNotANumber}},
      {-kInfinity, 30, {kNotANumber}},
      {ZMArray{1}, 30, {kNotANumber}},
      {ZMObject::date(20), 30, {kNotANumber}},
      {ZMObject(), 30, {}},
  });
  // The texts of a bound.
  log().clear();
  valid->validatedObjectForAnyObject(5, "kindContext");
  const ZMObject entry = warningEntries().at(0);
  // A broken bound is reported against "number", while input of a wrong kind is reported against
  // "anyObject" further down. The resolution text differs as well: it names the bound used in one
  // case and the default in the other.
  EXPECT_EQ(entry.objectForKey("propertyNameString"), ZMObject("number"));
  EXPECT_EQ(entry.objectForKey("actionNameString"), ZMObject("validate"));
  EXPECT_EQ(entry.objectForKey("problemString"), ZMObject(below));
  EXPECT_EQ(entry.objectForKey("resolutionString"), ZMObject("Will use minimumNumber 15.000000"));
  // The entry is picked by position 0, so the earlier minimum warning has to go before the maximum
  // is tried.
  log().clear();
  valid->validatedObjectForAnyObject(61, "kindContext");
  EXPECT_EQ(warningEntries().at(0).objectForKey("resolutionString"), ZMObject("Will use maximumNumber 60.000000"));
  // A wrong kind's entry.
  log().clear();
  valid->validatedObjectForAnyObject(kNaN, "kindContext");
  EXPECT_EQ(warningEntries().at(0).objectForKey("propertyNameString"), ZMObject("anyObject"));
  EXPECT_EQ(warningEntries().at(0).objectForKey("resolutionString"), ZMObject("Will use defaultValueObject"));

  valid->setValueTimeInterval(42.5);
  EXPECT_EQ(valid->valueTimeInterval(), 42.5);
  // The wire form only rounds to four decimals. The input 1.23456 is far below the minimum of 15
  // and still comes out as 1.2346, so bounds play no part in formatting.
  EXPECT_EQ(valid->serverFormattedValueObjectWithNativeValueObject(1.23456), ZMObject(1.2346));
}

// Both bounds are compared with the input, not with the result so far, and the maximum is applied
// last. For 45 both checks fire and 40 stands. For 30 only the minimum fires, so the result is 50,
// although that is above the maximum; the raised value is not checked again.
TEST_F(ZumbrilValidKindsTest, AMinimumAboveTheMaximumLetsTheMaximumWin) {
  auto valid = ZumbrilNumberValid::numberValidWithNameString("Test.crossedNumberValid", ZMObject(), ZMObject(),
                                                             std::nullopt, std::nullopt, 50, 40, nullptr);
  expectConversions(*valid, {
      {45, 40,
       {"Number 45.000000 is below the minimumNumber of 50.000000",
        "Number 45.000000 is above the maximumNumber of 40.000000"}},
      {30, 50, {"Number 30.000000 is below the minimumNumber of 50.000000"}},
  });
}

TEST_F(ZumbrilValidKindsTest, BoundsAreNotSeenByTheDefaultsCheckAtConstruction) {
  log().clear();
  // The default of 5 is below the minimum of 15. Building the value logs nothing about it; the
  // clamp and its warning come when the default is read.
  auto valid = ZumbrilTimeIntervalValid::timeIntervalValidWithNameString(
      "Test.lowDefaultTimeIntervalValid", ZMObject(), 5, std::nullopt, std::nullopt, 15, ZMObject(), nullptr);
  EXPECT_THAT(warningEntries(), IsEmpty());
  EXPECT_EQ(valid->defaultValueTimeIntervalNumber(), ZMObject(15));
  // Counted before the value is read below, so that the one warning belongs to the read of the
  // default alone.
  EXPECT_EQ(warningEntries().size(), 1u);
  EXPECT_EQ(valid->valueTimeIntervalNumber(), ZMObject(15)) << "the unvalidated default is still clamped";
}

TEST_F(ZumbrilValidKindsTest, IntegerNumbersKeepFractionsAndReadSaturated) {
  auto valid = ZumbrilIntegerNumberValid::integerValidWithNameString(
      "Test.countIntegerValid", ZMObject(), ZMObject(), std::nullopt, std::nullopt, ZMObject(), ZMObject(), nullptr);
  // With neither a value nor a default the plain accessor gives 0, so a caller can't tell a
  // missing value from a stored zero by it.
  EXPECT_EQ(valid->valueInteger(), 0) << "no value";
  // The plain integer is cut toward zero, so -2.7 gives -2 where rounding down would give -3.
  // Numbers outside the signed 64-bit range stop at its nearest end, and this includes the largest
  // unsigned value.
  const std::pair<ZMObject, std::int64_t> cases[] = {
      {2.7, 2},
      {-2.7, -2},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"12", 12},
  };
  for (const auto& [input, integer] : cases) {
    valid->setValueObject(input);
    EXPECT_EQ(valid->valueInteger(), integer) << input.description();
  }
  valid->setValueObject(2.7);
  // Only the plain accessor drops the fraction: the stored number is still 2.7, so reading it as
  // an integer loses nothing for later readers.
  EXPECT_EQ(valid->valueIntegerNumber(), ZMObject(2.7));
  valid->setValueInteger(-9);
  EXPECT_EQ(valid->valueIntegerNumber(), ZMObject(-9));
}

TEST_F(ZumbrilValidKindsTest, EnumNumbersUseTheirWhitelistAndAliases) {
  // Default 1, allowed values 1 and 2, and the aliases "full" for 1 and "none" for 2.
  auto valid = ZumbrilEnumNumberValid::enumValidWithNameString("Test.sessionTrackingEnumValid", ZMObject(), 1,
                                                               ZMSet{1, 2},
                                                               ZumbrilInterfaceInDictionary{{"full", 1}, {"none", 2}},
                                                               nullptr);
  // Aliases match in any letter case, and 2.0 counts as the allowed 2. The string "2" is neither
  // an alias nor turned into a number, so it fails the whitelist and gives the default, unlike
  // "12" in the integer kind above.
  expectConversions(*valid, {
      {"FULL", 1, {}},
      {"none", 2, {}},
      {2.0, 2.0, {}},
      {3, 1, {"Value 3 is not within the whitelistValueSet of {(\n    1,\n    2\n)}"}},
      {"2", 1, {"Value 2 is not within the whitelistValueSet of {(\n    1,\n    2\n)}"}},
  });
  // The factory for this kind takes no bounds, so the whitelist alone limits the value.
  EXPECT_TRUE(valid->minimumNumber().isNil());
  EXPECT_TRUE(valid->maximumNumber().isNil());
}

TEST_F(ZumbrilValidKindsTest, BoolAliases) {
  auto valid = ZumbrilBoolValid::boolValidWithNameString("Test.flagBoolValid", "flagKey", true, delegatePointer());
  const std::string whitelist = " is not within the whitelistValueSet of {(\n    0,\n    1\n)}";
  std::vector<Conversion> conversions;
  // The default is true as well, so the result alone would not show that these were recognised;
  // the empty problem list does.
  for (const ZMObject& yes : {ZMObject("yes"), ZMObject("YES"), ZMObject("True"), ZMObject("1"), ZMObject(1),
                              ZMObject(true), ZMObject(1.0), ZMObject(std::uint64_t{1})}) {
    conversions.push_back({yes, true, {}});
  }
  // These differ from the default, so here the result itself proves the conversion.
  for (const ZMObject& no : {ZMObject("no"), ZMObject("No"), ZMObject("FALSE"), ZMObject("0"), ZMObject(0),
                             ZMObject(false), ZMObject(0.0)}) {
    conversions.push_back({no, false, {}});
  }
  // Anything outside the aliases and the two allowed values falls back to the default with a
  // warning. A nonzero number is not taken as true: 2 is refused just like "maybe".
  conversions.push_back({"maybe", true, {"Value maybe" + whitelist}});
  conversions.push_back({2, true, {"Value 2" + whitelist}});
  conversions.push_back({"2", true, {"Value 2" + whitelist}});
  conversions.push_back({ZMArray{}, true, {"Value (\n)" + whitelist}});
  expectConversions(*valid, conversions);

  EXPECT_TRUE(valid->valueBool()) << "the default";
  valid->setValueBool(false);
  EXPECT_FALSE(valid->valueBool());
  // The value is kept as a boolean object, not as the number 0.
  EXPECT_TRUE(valid->valueBoolNumber().isBool());
  // Aliases also apply when a value is set, not only in a direct check.
  valid->setValueObject("Yes");
  EXPECT_TRUE(valid->valueBool());
  EXPECT_EQ(valid->whitelistValueSet(), ZumbrilBoolValid::boolWhitelistValueSet());
  EXPECT_EQ(valid->legacyUserDefaultKeyNameString(), ZMObject("flagKey"));
}

// Every bool value starts from the class-wide tables; a value given tables of its own changes no
// other value's.
TEST_F(ZumbrilValidKindsTest, ABoolValueGivenItsOwnWhitelistLeavesTheOthersAlone) {
  auto narrowed = ZumbrilBoolValid::boolValidWithNameString("Test.narrowedBoolValid", ZMObject(), ZMObject(), nullptr);
  narrowed->setWhitelistValueSet(ZMSet{ZMObject(true)});
  // Built after the narrowing on purpose of the check: had the setter changed the class-wide set,
  // this value would start from the narrowed one and refuse "no".
  auto other = ZumbrilBoolValid::boolValidWithNameString("Test.otherBoolValid", ZMObject(), ZMObject(), nullptr);
  other->setValueObject("no");
  EXPECT_EQ(other->valueBoolNumber(), ZMObject(false));
  EXPECT_EQ(other->whitelistValueSet(), ZumbrilBoolValid::boolWhitelistValueSet());
  EXPECT_EQ(ZumbrilBoolValid::boolWhitelistValueSet(), (ZMSet{ZMObject(false), ZMObject(true)}));
  narrowed->setValueObject("no");
  // "no" still converts to false through the alias, but false is no longer allowed here, and
  // without a default nothing is left but nil.
  EXPECT_TRUE(narrowed->valueBoolNumber().isNil()) << "NO is outside its own whitelist";
}

TEST_F(ZumbrilValidKindsTest, DateConversionsAndBounds) {
  // Dates are given in seconds since 1970: the default is 500 and the bounds are 100 and 1000.
  auto valid = ZumbrilDateValid::dateValidWithNameString("Test.whenDateValid", ZMObject(), ZMObject::date(500),
                                                         std::nullopt, std::nullopt, ZMObject::date(100),
                                                         ZMObject::date(1000), nullptr);
  constexpr const char* kNotADate = "Object is not an NSDate (or cannot be resolved to an NSDate)";
  // Numbers and numeric strings are read as seconds since 1970, then held to the bounds: 50 is
  // 00:00:50 and is raised to 100, which is 00:01:40. As with numbers, an unparsable string takes
  // the default silently, while a date that isn't finite counts as no date and is logged.
  expectConversions(*valid, {
      {ZMObject::date(200), ZMObject::date(200), {}},
      {600, ZMObject::date(600), {}},
      {"700.5", ZMObject::date(700.5), {}},
      {"later", ZMObject::date(500), {}},
      {50,
       ZMObject::date(100),
       {"Date 1970-01-01 00:00:50 +0000 is below the minimumDate of 1970-01-01 00:01:40 +0000"}},
      {ZMObject::date(5000),
       ZMObject::date(1000),
       {"Date 1970-01-01 01:23:20 +0000 is above the maximumDate of 1970-01-01 00:16:40 +0000"}},
      {kNaN, ZMObject::date(500), {kNotADate}},
      {ZMObject::date(kInfinity), ZMObject::date(500), {kNotADate}},
      {ZMDictionary{}, ZMObject::date(500), {kNotADate}},
  });
  log().clear();
  valid->validatedObjectForAnyObject(50, "kindContext");
  EXPECT_EQ(warningEntries().at(0).objectForKey("propertyNameString"), ZMObject("date"));
  EXPECT_EQ(warningEntries().at(0).objectForKey("resolutionString"),
            ZMObject("Will use minimumDate 1970-01-01 00:01:40 +0000"));
  log().clear();
  valid->validatedObjectForAnyObject(5000, "kindContext");
  EXPECT_EQ(warningEntries().at(0).objectForKey("resolutionString"),
            ZMObject("Will use maximumDate 1970-01-01 00:16:40 +0000"));

  auto plain = ZumbrilDateValid::dateValidWithNameString("Test.plainDateValid", ZMObject(), ZMObject(), std::nullopt,
                                                         std::nullopt, ZMObject(), ZMObject(), nullptr);
  plain->setValueObject(60);
  EXPECT_EQ(plain->valueDate(), ZMObject::date(60));
  // The wire form goes back to whole seconds as an unsigned number, so 60 survives the trip
  // through a date and out again.
  EXPECT_EQ(plain->serverFormattedValueObjectWithNativeValueObject(plain->valueDate()), ZMObject(std::uint64_t{60}));
}

TEST_F(ZumbrilValidKindsTest, StringDataDictionaryAndArrayConversions) {
  auto text = ZumbrilStringValid::stringValidWithNameString("Test.textStringValid", ZMObject(), "fallback",
                                                            std::nullopt, std::nullopt, nullptr);
  constexpr const char* kNotAString = "Object is not an NSString (or cannot be resolved to an NSString)";
  // Numbers turn into their text, but containers and raw bytes do not: data holding "x" gives the
  // default and not the string "x".
  expectConversions(*text, {
      {"words", "words", {}},
      {42, "42", {}},
      {2.5, "2.5", {}},
      {ZMArray{"a"}, "fallback", {kNotAString}},
      {ZMObject::data("x"), "fallback", {kNotAString}},
  });

  const ZMObject bytes = ZMObject::data("hi");
  auto data = ZumbrilDataValid::dataValidWithNameString("Test.bytesDataValid", ZMObject(), bytes, nullptr);
  // The base64 text "aGk=" is what this kind writes for the bytes "hi", as checked below, yet it
  // is refused as input. The conversion runs one way, so received text has to be decoded before it
  // is set.
  expectConversions(*data, {
      {ZMObject::data("xy"), ZMObject::data("xy"), {}},
      {"aGk=", bytes, {"Object is not an NSData (or cannot be resolved to an NSData)"}},
  });
  EXPECT_EQ(data->serverFormattedValueObjectWithNativeValueObject(bytes), ZMObject("aGk="));

  const ZMObject dictionary(ZMDictionary{{"k", 1}});
  // This value and the array value below have no default, so input of a wrong kind ends as nil.
  auto map = ZumbrilDictionaryValid::dictionaryValidWithNameString("Test.mapDictionaryValid", ZMObject(), ZMObject(),
                                                                   nullptr);
  expectConversions(*map, {
      {dictionary, dictionary, {}},
      {ZMArray{}, ZMObject(), {"Object is not an NSDictionary (or cannot be resolved to an NSDictionary)"}},
  });

  auto list = ZumbrilArrayValid::arrayValidWithNameString("Test.listArrayValid", ZMObject(), ZMObject(), nullptr);
  expectConversions(*list, {
      {ZMArray{1, "a"}, ZMArray{1, "a"}, {}},
      {dictionary, ZMObject(), {"Object is not an NSArray (or cannot be resolved to an NSArray)"}},
  });
  // The array factory takes neither a whitelist nor aliases, and both stay absent instead of being
  // empty sets.
  EXPECT_FALSE(list->whitelistValueSet().has_value());
  EXPECT_FALSE(list->interfaceInDictionary().has_value());
}

TEST_F(ZumbrilValidKindsTest, AppendObject) {
  auto list = ZumbrilArrayValid::arrayValidWithNameString("Test.appendArrayValid", ZMObject(), ZMObject(), nullptr);
  // Appending nil must not create an empty array: the value stays nil until the first real element
  // arrives, and that one starts the array.
  list->appendObject(ZMObject());
  EXPECT_TRUE(list->valueArray().isNil()) << "nil changes nothing";
  list->appendObject("first");
  EXPECT_EQ(list->valueArray(), ZMObject(ZMArray{"first"}));
  list->appendObject(ZMDictionary{{"second", 2}});
  EXPECT_EQ(list->valueArray(), ZMObject(ZMArray{"first", ZMDictionary{{"second", 2}}}));
  log().clear();
  // An opaque object can't be stored, so the append is refused with one warning and the two
  // earlier elements stay as they were.
  list->appendObject(ZMObject::opaque(nullptr, "<thing>"));
  EXPECT_EQ(list->valueArray().count(), 2u) << "an unstorable element is refused";
  EXPECT_EQ(warningEntries().size(), 1u);
}

TEST_F(ZumbrilValidKindsTest, WireFormBlocks) {
  struct Case {
    const char* name;
    const ZumbrilValidServerFormattedValueObjectBlock& block;
    ZMObject input;
    ZMObject expected;
  };
  // Each block answers nil for input it does not handle, such as the number 60 for a date or the
  // string "42" for the text block, which takes numbers. Date seconds are cut, not rounded, so
  // 59.9 gives 59, and NaN gives 0. Seconds are rounded to four decimals, and 2.00004 becomes 2.0.
  // Scaling 1e305 by 10000 would overflow a double, hence the row that expects it back unchanged.
  const Case cases[] = {
      {"date", kZMBDateServerFormattedValueObjectBlock, ZMObject::date(60), ZMObject(std::uint64_t{60})},
      {"date", kZMBDateServerFormattedValueObjectBlock, ZMObject::date(59.9), ZMObject(std::uint64_t{59})},
      {"date", kZMBDateServerFormattedValueObjectBlock, ZMObject::date(kNaN), ZMObject(std::uint64_t{0})},
      {"date", kZMBDateServerFormattedValueObjectBlock, 60, ZMObject()},
      {"data", kZMBDataServerFormattedValueObjectBlock, ZMObject::data("hi?"), ZMObject("aGk/")},
      {"data", kZMBDataServerFormattedValueObjectBlock, ZMObject::data(""), ZMObject("")},
      {"data", kZMBDataServerFormattedValueObjectBlock, "hi", ZMObject()},
      {"seconds", kZMBTimeIntervalServerFormattedValueObjectBlock, 1.23456, ZMObject(1.2346)},
      {"seconds", kZMBTimeIntervalServerFormattedValueObjectBlock, 2.00004, ZMObject(2.0)},
      {"seconds", kZMBTimeIntervalServerFormattedValueObjectBlock, 7, ZMObject(7.0)},
      {"seconds", kZMBTimeIntervalServerFormattedValueObjectBlock, 1e305, ZMObject(1e305)},  // stays finite
      {"seconds", kZMBTimeIntervalServerFormattedValueObjectBlock, "1", ZMObject()},
      {"text", kZMBStringServerFormattedValueObjectBlock, 42, ZMObject("42")},
      {"text", kZMBStringServerFormattedValueObjectBlock, 2.5, ZMObject("2.5")},
      {"text", kZMBStringServerFormattedValueObjectBlock, true, ZMObject("1")},
      {"text", kZMBStringServerFormattedValueObjectBlock, "42", ZMObject()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + c.input.description());
    // The blocks are called with no value object, so they have to work from the input alone.
    const ZMObject result = c.block(nullptr, c.input);
    EXPECT_EQ(result, c.expected);
    // The kind is compared too, so that a result of equal value but another kind fails as well.
    EXPECT_EQ(result.kind(), c.expected.kind());
  }
  // A hundred bytes give 136 base64 characters, well past the 76 at which MIME encoders break
  // lines; the wire form must stay on one line.
  const ZMObject data = ZMObject::data(std::string(100, 'z'));
  EXPECT_EQ(kZMBDataServerFormattedValueObjectBlock(nullptr, data).stringValue().find('\n'), std::string::npos);
}

TEST_F(ZumbrilValidKindsTest, EachKindsDefaultWireFormAndTheValuesOwnBlock) {
  auto date = ZumbrilDateValid::dateValidWithNameString("Test.d", ZMObject(), ZMObject(), std::nullopt, std::nullopt,
                                                        ZMObject(), ZMObject(), nullptr);
  auto seconds = ZumbrilTimeIntervalValid::timeIntervalValidWithNameString(
      "Test.s", ZMObject(), ZMObject(), std::nullopt, std::nullopt, ZMObject(), ZMObject(), nullptr);
  auto data = ZumbrilDataValid::dataValidWithNameString("Test.b", ZMObject(), ZMObject(), nullptr);
  auto number = ZumbrilNumberValid::numberValidWithNameString("Test.n", ZMObject(), ZMObject(), std::nullopt,
                                                              std::nullopt, ZMObject(), ZMObject(), nullptr);
  auto text = ZumbrilStringValid::stringValidWithNameString("Test.t", ZMObject(), ZMObject(), std::nullopt,
                                                            std::nullopt, nullptr);
  EXPECT_EQ(date->serverFormattedValueObjectWithNativeValueObject(ZMObject::date(3.5)), ZMObject(std::uint64_t{3}));
  EXPECT_EQ(seconds->serverFormattedValueObjectWithNativeValueObject(1.23456), ZMObject(1.2346));
  EXPECT_EQ(data->serverFormattedValueObjectWithNativeValueObject(ZMObject::data("a")), ZMObject("YQ=="));
  // Unlike seconds, a plain number is not rounded on the way out.
  EXPECT_EQ(number->serverFormattedValueObjectWithNativeValueObject(1.23456), ZMObject(1.23456));
  // A string passes through unchanged, so this kind's default can't be the text block, which
  // answers nil for strings.
  EXPECT_EQ(text->serverFormattedValueObjectWithNativeValueObject("t"), ZMObject("t"));
  // A block set on a value replaces the default of its kind: this number now leaves as text, and
  // the seconds value below gives "own" in place of a rounded number.
  number->setServerFormattedValueObjectBlock(kZMBStringServerFormattedValueObjectBlock);
  EXPECT_EQ(number->serverFormattedValueObjectWithNativeValueObject(3), ZMObject("3"));
  seconds->setServerFormattedValueObjectBlock(
      [](const std::shared_ptr<ZumbrilValid>&, const ZMObject&) { return ZMObject("own"); });
  EXPECT_EQ(seconds->serverFormattedValueObjectWithNativeValueObject(1), ZMObject("own")) << "the value's own wins";
}

TEST_F(ZumbrilValidKindsTest, ClassNamesInTheDescription) {
  // Held through base pointers and given the same name, the values differ in their description
  // only by class, so each kind has to report its own class name and not that of a base such as
  // ZumbrilNumberValid.
  const std::pair<std::shared_ptr<ZumbrilValid>, const char*> kinds[] = {
      {ZumbrilDateValid::dateValidWithNameString("n", ZMObject(), ZMObject(), std::nullopt, std::nullopt, ZMObject(),
                                                 ZMObject(), nullptr),
       "ZumbrilDateValid"},
      {ZumbrilNumberValid::numberValidWithNameString("n", ZMObject(), ZMObject(), std::nullopt, std::nullopt,
                                                     ZMObject(), ZMObject(), nullptr),
       "ZumbrilNumberValid"},
      {ZumbrilIntegerNumberValid::integerValidWithNameString("n", ZMObject(), ZMObject(), std::nullopt, std::nullopt,
                                                             ZMObject(), ZMObject(), nullptr),
       "ZumbrilIntegerNumberValid"},
      {ZumbrilEnumNumberValid::enumValidWithNameString("n", ZMObject(), ZMObject(), std::nullopt, std::nullopt,
                                                       nullptr),
       "ZumbrilEnumNumberValid"},
      {ZumbrilBoolValid::boolValidWithNameString("n", ZMObject(), ZMObject(), nullptr), "ZumbrilBoolValid"},
      {ZumbrilTimeIntervalValid::timeIntervalValidWithNameString("n", ZMObject(), ZMObject(), std::nullopt,
                                                                 std::nullopt, ZMObject(), ZMObject(), nullptr),
       "ZumbrilTimeIntervalValid"},
      {ZumbrilStringValid::stringValidWithNameString("n", ZMObject(), ZMObject(), std::nullopt, std::nullopt,
                                                     nullptr),
       "ZumbrilStringValid"},
      {ZumbrilDataValid::dataValidWithNameString("n", ZMObject(), ZMObject(), nullptr), "ZumbrilDataValid"},
      {ZumbrilDictionaryValid::dictionaryValidWithNameString("n", ZMObject(), ZMObject(), nullptr),
       "ZumbrilDictionaryValid"},
      {ZumbrilArrayValid::arrayValidWithNameString("n", ZMObject(), ZMObject(), nullptr), "ZumbrilArrayValid"},
  };
  for (const auto& [valid, className] : kinds) {
    EXPECT_EQ(valid->description(),
              std::string("<") + className + "> { nameString: n, userDefaultKeyNameString: (null) }");
  }
}

}  // namespace
