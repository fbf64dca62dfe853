/*
 * Pins down the value semantics of ZMObject and its containers. Tables of sample values fix when
 * two objects are equal, what text they print, how numbers convert and which values may be stored.
 * Values nested up to 100,000 levels then check that depth, description and release cope without
 * deep recursion. The dictionary tests compare contents and order with expected entries, a simple
 * vector model or a second dictionary built another way, and the last test shows that set
 * membership follows object equality.
 */
#include "platform/ZMObject.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/ZMJSON.hpp"
#include "testing/ZMNestedValue.hpp"

namespace {

TEST(ZMObject, NilIsDistinctFromNull) {
  ZMObject nil;
  EXPECT_TRUE(nil.isNil());
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.kind(), ZMObject::Kind::Nil);
  EXPECT_TRUE(ZMObject::null().isNull());
  EXPECT_FALSE(ZMObject::null().isNil());
  EXPECT_FALSE(nil == ZMObject::null());
  EXPECT_TRUE(ZMObject(nullptr).isNil());
  // The cast picks the C string overload, so a null text pointer must become nil rather than be
  // read.
  EXPECT_TRUE(ZMObject(static_cast<const char*>(nullptr)).isNil());
}

// Two objects built separately from the same text are equal yet not identical, while a copy keeps
// the identity of its source. Two nils count as identical although neither was copied from the
// other.
TEST(ZMObject, IdentityIsNotEquality) {
  ZMObject a("text");
  ZMObject b("text");
  ZMObject copy = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(ZMObject::identical(a, b));
  EXPECT_TRUE(ZMObject::identical(a, copy));
  EXPECT_TRUE(ZMObject::identical(ZMObject(), ZMObject()));
}

struct EqualityCase {
  const char* name;
  ZMObject a;
  ZMObject b;
  bool equal;
};

TEST(ZMObject, DeepEqualityTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numbers compare by exact value across representations. 2^53+1 has no double of its own and
  // would round to 2^53, so converting the integer to a double first would wrongly report
  // equality. Likewise -1 cast to unsigned would become UINT64_MAX, while -2^63 is exactly
  // representable and must match INT64_MIN. NaN equals NaN here, unlike with the built-in
  // operator.
  const EqualityCase cases[] = {
      {"YES equals 1", ZMObject(true), ZMObject(1), true},
      {"YES equals 1.0", ZMObject(true), ZMObject(1.0), true},
      {"NO equals 0", ZMObject(false), ZMObject(0), true},
      {"1 equals 1.0", ZMObject(1), ZMObject(1.0), true},
      {"1 is not 1.5", ZMObject(1), ZMObject(1.5), false},
      {"unsigned equals signed", ZMObject(std::uint64_t{7}), ZMObject(std::int64_t{7}), true},
      {"-1 is not UINT64_MAX", ZMObject(-1), ZMObject(std::numeric_limits<std::uint64_t>::max()), false},
      {"2^53+1 is not 2^53 as real", ZMObject(std::int64_t{9007199254740993}), ZMObject(9007199254740992.0), false},
      {"INT64_MIN equals -2^63", ZMObject(std::numeric_limits<std::int64_t>::min()), ZMObject(-9223372036854775808.0), true},
      {"NaN equals NaN", ZMObject(nan), ZMObject(nan), true},
      {"number is not its text", ZMObject(1), ZMObject("1"), false},
      {"date is not its number", ZMObject::date(60), ZMObject(60), false},
      {"dates by time", ZMObject::date(60.5), ZMObject::date(60.5), true},
      {"NaN dates are equal", ZMObject::date(nan), ZMObject::date(-nan), true},
      {"zero dates of either sign", ZMObject::date(0.0), ZMObject::date(-0.0), true},
      {"data by bytes", ZMObject::data("ab"), ZMObject::data("ab"), true},
      {"data differs", ZMObject::data("ab"), ZMObject::data("ac"), false},
      {"arrays in order", ZMObject(ZMArray{1, "a"}), ZMObject(ZMArray{1.0, "a"}), true},
      {"arrays out of order", ZMObject(ZMArray{1, "a"}), ZMObject(ZMArray{"a", 1}), false},
      {"dictionaries regardless of order", ZMObject(ZMDictionary{{"a", 1}, {"b", 2}}),
       ZMObject(ZMDictionary{{"b", 2}, {"a", 1}}), true},
      {"dictionaries with another value", ZMObject(ZMDictionary{{"a", 1}}), ZMObject(ZMDictionary{{"a", 2}}), false},
      {"dictionary with extra key", ZMObject(ZMDictionary{{"a", 1}}), ZMObject(ZMDictionary{{"a", 1}, {"b", 1}}), false},
      {"null equals null", ZMObject::null(), ZMObject::null(), true},
      {"opaque values apart", ZMObject::opaque(nullptr, "x"), ZMObject::opaque(nullptr, "x"), false},
  };
  for (const EqualityCase& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // Equality must be symmetric, so a mixed pair such as an integer and a real gives the same
    // answer whichever side leads.
    EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (reversed)";
    if (c.equal) {
      // Equal objects must hash alike: true, 1 and 1.0 share one hash, and so do zero dates whose
      // sign bits differ, which hashing the raw bits would separate. Unequal pairs are not checked
      // because hashes may collide.
      EXPECT_EQ(c.a.hash(), c.b.hash()) << c.name;
    }
  }
}

TEST(ZMObject, DescriptionTable) {
  // Text prints bare on its own but gains quotes inside a container when it holds a space. Data
  // prints as hex in groups of four bytes, and each container level indents by four more spaces.
  const std::pair<ZMObject, std::string> cases[] = {
      {ZMObject(), "(null)"},
      {ZMObject::null(), "<null>"},
      {ZMObject(true), "1"},
      {ZMObject(false), "0"},
      {ZMObject(-42), "-42"},
      {ZMObject(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {ZMObject(0.1), "0.1"},
      {ZMObject(5.0), "5"},
      {ZMObject("plain text"), "plain text"},
      {ZMObject::date(60), "1970-01-01 00:01:00 +0000"},
      // Beyond any calendar year (and any time_t): the number of seconds.
      {ZMObject::date(1.2843e259), "1.2843e+259"},
      {ZMObject::date(-1e300), "-1e+300"},
      {ZMObject::data(ZMBytes{0x01, 0x02, 0x03, 0x04, 0xab}), "<01020304 ab>"},
      {ZMObject(ZMArray{}), "(\n)"},
      {ZMObject(ZMArray{1, "two words"}), "(\n    1,\n    \"two words\"\n)"},
      {ZMObject(ZMDictionary{{"key", "value"}, {"n", ZMArray{1}}}),
       "{\n    key = value;\n    n = (\n        1\n    );\n}"},
      {ZMObject::opaque(nullptr, "Error Domain=test"), "Error Domain=test"},
  };
  for (const auto& [object, text] : cases) EXPECT_EQ(object.description(), text);
}

// Reading a real as an integer truncates towards zero, clamps at the ends of the target range and
// turns NaN into 0. A plain C++ cast would be undefined for the values out of range.
TEST(ZMObject, NumberReadingsSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ZMObject(2.7).integerValue(), 2);
  EXPECT_EQ(ZMObject(-2.7).integerValue(), -2);
  EXPECT_EQ(ZMObject(1e300).integerValue(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ZMObject(-1e300).integerValue(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ZMObject(nan).integerValue(), 0);
  EXPECT_EQ(ZMObject(-5.0).unsignedValue(), 0u);
  EXPECT_EQ(ZMObject(1e30).unsignedValue(), std::numeric_limits<std::uint64_t>::max());
  // 2^63 is one past INT64_MAX but fits unsigned, so a conversion that went through the signed
  // type would lose it.
  EXPECT_EQ(ZMObject(9223372036854775808.0).unsignedValue(), 9223372036854775808ULL);
  EXPECT_EQ(ZMObject(std::numeric_limits<std::uint64_t>::max()).integerValue(),
            std::numeric_limits<std::int64_t>::max());
  // Text is not parsed as a number.
  EXPECT_EQ(ZMObject("12").integerValue(), 0);
  // NaN reads as false, although C++ itself converts it to true.
  EXPECT_FALSE(ZMObject(nan).boolValue());
}

TEST(ZMObject, StorableKindsAreEverythingButOpaque) {
  const ZMObject opaque = ZMObject::opaque(nullptr, "foreign");
  const ZMObject storable[] = {ZMObject::null(), ZMObject(true), ZMObject(1), ZMObject(1u), ZMObject(1.5),
                               ZMObject("s"), ZMObject::date(1), ZMObject::data("x"),
                               ZMObject(ZMArray{ZMObject::null(), ZMDictionary{{"a", ZMArray{}}}})};
  for (const ZMObject& object : storable) EXPECT_TRUE(object.isStorable()) << object.description();
  EXPECT_FALSE(opaque.isStorable());
  // The opaque value sits three containers down, so one foreign element makes the whole tree
  // unstorable.
  EXPECT_FALSE(ZMObject(ZMArray{1, ZMDictionary{{"deep", ZMArray{opaque}}}}).isStorable());
  // A container made from another's content is judged by its own.
  const ZMObject plain(ZMDictionary{{"a", 1}});
  // This is a separate copy: adding the opaque value to it must leave the original storable, as
  // checked below.
  ZMDictionary changed = plain.dictionaryValue();
  changed.setObject(ZMArray{opaque}, "b");
  EXPECT_FALSE(ZMObject(changed).isStorable());
  EXPECT_TRUE(plain.isStorable());
  // Removing the offending entry makes the content storable again, so the earlier answer must not
  // stick to the dictionary.
  changed.removeObjectForKey("b");
  EXPECT_TRUE(ZMObject(std::move(changed)).isStorable());
}

TEST(ZMObject, DepthIsKnownWithoutReadingTheElements) {
  EXPECT_EQ(ZMObject().depth(), 0);
  EXPECT_EQ(ZMObject("text").depth(), 0);
  EXPECT_EQ(ZMObject(ZMArray{}).depth(), 1);
  // The deepest branch decides: array 1, dictionary 2, empty array 3. The empty dictionary beside
  // it reaches just 2.
  EXPECT_EQ(ZMObject(ZMArray{1, ZMDictionary{{"a", ZMArray{}}}, ZMDictionary{}}).depth(), 3);
  EXPECT_EQ(zmNestedDictionary(100000).depth(), 100000);
}

// Nothing that walks a value follows 100,000 levels down one call inside another: its description
// stops at the limit, and its end takes its levels one at a time (a stack overflow before, under
// AddressSanitizer from 10,000 levels on).
TEST(ZMObject, AVeryDeepValueIsDescribedAndLetGoWithoutRecursingIntoIt) {
  // Deep itself, so that it is one the end would take apart.
  const ZMObject shared = zmNestedDictionary(100, ZMObject(ZMArray{"kept"}));
  for (const int levels : {10000, 100000}) {
    SCOPED_TRACE(levels);
    ZMObject value = zmNestedDictionary(levels, shared);
    const std::string description = value.description();
    EXPECT_NE(description.find("..."), std::string::npos);
    // The marker text lies beneath at least 10,000 levels, far past the point where the
    // description stops.
    EXPECT_EQ(description.find("kept"), std::string::npos);
    // Each printed dictionary opens one brace, so the count gives the number of levels described,
    // the same for both sizes.
    EXPECT_EQ(std::count(description.begin(), description.end(), '{'), 512);
    // Drops the last reference to the outer levels, while the inner 100 are still held by the
    // shared value and are used again in the next round.
    value = ZMObject();
    // An element held elsewhere too is left whole.
    EXPECT_EQ(shared, zmNestedDictionary(100, ZMObject(ZMArray{"kept"})));
  }
  EXPECT_EQ(zmNestedDictionary(3).description(), "{\n    in = {\n        in = {\n            in = deepest;\n        };\n    };\n}");
}

TEST(ZMDictionary, KeepsInsertionOrderAndReplacesInPlace) {
  ZMDictionary dictionary;
  dictionary.setObject(1, "b");
  dictionary.setObject(2, "a");
  // Setting an existing key changes its value but not its position, so the order stays b, a with b
  // now 3.
  dictionary.setObject(3, "b");
  ASSERT_EQ(dictionary.size(), 2u);
  EXPECT_EQ(dictionary.entries()[0].first, "b");
  EXPECT_EQ(dictionary.entries()[0].second, ZMObject(3));
  EXPECT_EQ(dictionary.entries()[1].first, "a");
  dictionary.setObject(ZMObject(), "b");  // nil removes
  EXPECT_FALSE(dictionary.contains("b"));
  EXPECT_TRUE(dictionary.objectForKey("missing").isNil());
}

TEST(ZMDictionary, LargeDictionariesStayConsistent) {
  ZMDictionary dictionary;
  for (int i = 0; i < 1000; ++i) dictionary.setObject(i, std::string("k").append(std::to_string(i)));
  // Removes the even keys, leaving 500 odd ones with k1 now in front.
  for (int i = 0; i < 1000; i += 2) dictionary.removeObjectForKey(std::string("k").append(std::to_string(i)));
  dictionary.setObject("again", "k1");
  // The checks read the copy, so copying has to carry over a state shaped by removals and a
  // replacement.
  ZMDictionary copy = dictionary;
  ASSERT_EQ(copy.size(), 500u);
  EXPECT_EQ(copy.objectForKey("k1"), ZMObject("again"));
  EXPECT_EQ(copy.objectForKey("k999"), ZMObject(999));
  EXPECT_TRUE(copy.objectForKey("k998").isNil());
  EXPECT_EQ(copy.entries()[0].first, "k1");
}

TEST(ZMDictionary, LookupsAgreeWithAPlainModelAcrossGrowthRemovalAndCopies) {
  // Sets, replacements and removals in a seeded order, crossing the size at which the index is
  // made and every size at which it grows; after each step every key is where the model has it.
  std::mt19937 random(7);
  ZMDictionary dictionary;
  // A vector in insertion order, searched linearly, is simple enough to serve as the reference for
  // both content and order.
  std::vector<std::pair<std::string, int>> model;
  for (int step = 0; step < 3000; ++step) {
    const std::string key = "key-" + std::to_string(random() % 400);
    const auto inModel = std::find_if(model.begin(), model.end(), [&](const auto& entry) { return entry.first == key; });
    if (random() % 4 == 0) {
      // The return value tells whether the key was present, so removing an absent key must report
      // false.
      EXPECT_EQ(dictionary.removeObjectForKey(key), inModel != model.end());
      if (inModel != model.end()) model.erase(inModel);
    } else {
      dictionary.setObject(step, key);
      if (inModel != model.end()) inModel->second = step;
      else model.emplace_back(key, step);
    }
    // The full comparison walks the whole model, so it runs on every 97th step.
    if (step % 97 != 0) continue;
    // Multiples of 97 alternate between even and odd, so plain copies and moved dictionaries take
    // turns: step 0 copies, step 97 moves. The move starts from a copy, which keeps the dictionary
    // under test intact for later steps.
    const ZMDictionary copy = step % 2 == 0 ? dictionary : [&] {
      ZMDictionary moved(dictionary);
      return ZMDictionary(std::move(moved));
    }();
    ASSERT_EQ(copy.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(copy.entries()[i].first, model[i].first);
      ASSERT_EQ(copy.objectForKey(model[i].first), ZMObject(model[i].second));
    }
    // Keys are drawn from 0 to 399, so these were never inserted and a hit would mean a faulty
    // lookup.
    for (int absent = 400; absent < 420; ++absent) ASSERT_FALSE(copy.contains("key-" + std::to_string(absent)));
  }
}

TEST(ZMDictionary, AppendingNewKeysBuildsWhatSettingThemBuilds) {
  // Below, at and past the size at which the index is made; every seventh value is nil (added by
  // neither). Alike once built, and again after the same writes to both.
  const auto expectSame = [](const ZMDictionary& appended, const ZMDictionary& set, int size) {
    // Guards the indexing below. A failure here leaves the lambda, not the test, so the remaining
    // steps still run.
    ASSERT_EQ(appended.size(), set.size());
    for (std::size_t i = 0; i < set.size(); ++i) {
      EXPECT_EQ(appended.entries()[i].first, set.entries()[i].first);
      EXPECT_TRUE(ZMObject::sameContent(appended.entries()[i].second, set.entries()[i].second));
    }
    // Going ten past the size also looks up keys neither dictionary was given, and the skipped nil
    // values must read as nil in both.
    for (int i = 0; i < size + 10; ++i) {
      const std::string key = "key-" + std::to_string(i);
      EXPECT_TRUE(ZMObject::sameContent(appended.objectForKey(key), set.objectForKey(key))) << key;
    }
    EXPECT_EQ(ZMJSON::write(ZMObject(appended), false), ZMJSON::write(ZMObject(set), false));
  };
  for (const int size : {0, 5, 31, 32, 33, 200}) {
    SCOPED_TRACE(size);
    ZMDictionary set;
    ZMDictionary appended;
    for (int i = 0; i < size; ++i) {
      const ZMObject value = i % 7 == 3 ? ZMObject() : ZMObject(ZMArray{i, "v" + std::to_string(i)});
      set.setObject(value, "key-" + std::to_string(i));
      // The caller promises that the key is new; the loop keeps this by using each index once.
      appended.appendObjectForNewKey(value, "key-" + std::to_string(i));
    }
    expectSame(appended, set, size);
    for (ZMDictionary* dictionary : {&set, &appended}) {
      // With size 0 this key is absent and gets added, while from size 5 on it is replaced in
      // place. In the same way, removing key-4 does nothing for size 0.
      dictionary->setObject("replaced", "key-1");
      dictionary->setObject("added", "key-added");
      dictionary->removeObjectForKey("key-4");
    }
    expectSame(appended, set, size);
  }
}

TEST(ZMSet, ContainsByEquality) {
  // Holds booleans, yet 1 and 0.0 are found because lookup uses object equality across number
  // kinds, while the text "1" is not.
  ZMSet set{false, true};
  EXPECT_TRUE(set.containsObject(ZMObject(1)));
  EXPECT_TRUE(set.containsObject(ZMObject(0.0)));
  EXPECT_FALSE(set.containsObject(ZMObject(2)));
  EXPECT_FALSE(set.containsObject(ZMObject("1")));
  EXPECT_EQ(set.size(), 2u);
  set.addObject(ZMObject(1));  // equal to YES: not added again
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
