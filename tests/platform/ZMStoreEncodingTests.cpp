#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMStoreEncodingCompact.hpp"
#include "platform/ZMStoredList.hpp"
#include "testing/ZMNestedValue.hpp"
#include "tests/platform/ZMStoreTestSupport.hpp"

namespace {

using namespace std::string_literals;

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Files written by earlier builds must stay readable: the bytes of each kind are fixed.
TEST(ZMStoreEncoding, WritesTheStoredFormat) {
  const struct {
    ZMObject value;
    std::string bytes;
  } cases[] = {
      {ZMObject::null(), "\x01\x00"s},
      {ZMObject(false), "\x01\x01"s},
      {ZMObject(-2), "\x01\x03\x03"s},
      {ZMObject(std::uint64_t{300}), "\x01\x04\xac\x02"s},
      {ZMObject(1.0), "\x01\x05\x00\x00\x00\x00\x00\x00\xf0\x3f"s},
      {ZMObject::date(-0.0), "\x01\x06\x00\x00\x00\x00\x00\x00\x00\x80"s},
      {ZMObject::data("\x00\xff"s), "\x01\x08\x02\x00\xff"s},
      {ZMObject(ZMDictionary{{"b", ZMArray{"x"}}, {"a", true}}), "\x01\x0a\x02\x01" "b\x09\x01\x07\x01x\x01" "a\x02"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZMStoreEncoding::encode(c.value), c.bytes) << c.value.description();
    EXPECT_EQ(ZMStoreEncoding::decode(c.bytes), c.value) << c.value.description();
  }
}

TEST(ZMStoreEncoding, HostileBytesDecodeToNilWithAReason) {
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "empty"},
      {"unknown version", "\x02\x00"s, "unknown encoding version 2"},
      {"no value", "\x01", "ends early"},
      {"unknown tag", "\x01\x63", "unknown tag 99"},
      {"integer cut off", "\x01\x03\x80", "ends early"},
      {"integer over 64 bits", "\x01\x03" + repeated("\xff", 9) + "\x02", "overflows"},
      {"real cut off", "\x01\x05\x00\x00\x00"s, "ends early"},
      {"string longer than the row", "\x01\x07\x05" "ab", "ends early"},
      {"huge element count", "\x01\x09\xff\xff\xff\xff\x0f", "ends early"},
      {"array cut off", "\x01\x09\x02\x00"s, "ends early"},
      {"repeated dictionary key", "\x01\x0a\x02\x01k\x00\x01k\x00"s, "repeats a key"},
      {"trailing bytes", "\x01\x00\x00"s, "bytes follow"},
      {"nesting far too deep", "\x01" + repeated("\x09\x01", 100000) + "\x00"s, "deeper than 512"},
      {"nesting one too deep", "\x01" + repeated("\x0a\x01\x00"s, 513) + "\x00"s, "deeper than 512"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_TRUE(ZMStoreEncoding::decode(c.bytes, &reason).isNil()) << c.name;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
  EXPECT_EQ(ZMStoreEncoding::decode("\x01" + repeated("\x09\x01", 512) + "\x00"s).count(), 1u);
}

TEST(ZMStoreEncoding, AValueNestedDeeperThanTheLimitIsRefusedWithoutBeingFollowed) {
  for (const int levels : {ZMStoreEncoding::kMaximumDepth, ZMStoreEncoding::kMaximumDepth + 1, 10000, 100000}) {
    SCOPED_TRACE(levels);
    const ZMObject value = zmNestedDictionary(levels);
    const bool withinBool = levels <= ZMStoreEncoding::kMaximumDepth;
    std::string reason;
    int depth = 0;
    EXPECT_EQ(ZMStoreEncoding::check(value, &reason, &depth), withinBool);
    const std::optional<std::string> bytes = ZMStoreEncoding::encode(value, &reason);
    EXPECT_EQ(bytes.has_value(), withinBool);
    if (bytes && withinBool) {
      EXPECT_EQ(depth, levels);
      EXPECT_EQ(ZMStoreEncoding::decode(*bytes), value);
    } else {
      EXPECT_NE(reason.find("deeper than 512"), std::string::npos) << reason;
    }
  }
}

TEST(ZMStoreEncoding, DamagedEncodingsNeverCrashAndDecodeOnlyToStorableValues) {
  const ZMObject sample(ZMDictionary{
      {"list", ZMArray{1, -7, std::uint64_t{1} << 63, 2.5, ZMObject::null(), true, "text"}},
      {"when", ZMObject::date(1.7e9)},
      {"bytes", ZMObject::data("\x01\x02\x03"s)},
      {"nested", ZMDictionary{{"deeper", ZMArray{ZMArray{ZMDictionary{{"x", "y"}}}}}}},
      {"repeats", ZMArray{"text", ZMObject::data("text"s), ZMObject::date(1.7e9), 2.5, ZMDictionary{{"list", "when"}}}},
  });
  const std::string plain = *ZMStoreEncoding::encode(sample);
  const std::string compact = ZMStoreEncoding::compact(plain);
  ASSERT_EQ(compact[0], ZMStoreEncoding::kVersionCompact);
  std::mt19937 random(20240607);
  for (int i = 0; i < 40000; ++i) {
    std::string bytes = i % 2 ? compact : plain;
    for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
      const std::size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<char>(random()); break;
        case 1: bytes.erase(at, 1 + random() % 8); break;
        default: bytes.insert(at, 1, static_cast<char>(random()));
      }
      if (bytes.empty()) bytes = "\x01";
    }
    std::string reason;
    const ZMObject value = ZMStoreEncoding::decode(bytes, &reason);
    if (value.isNil()) {
      EXPECT_FALSE(reason.empty());
    } else {
      EXPECT_TRUE(ZMStoreEncoding::encode(value).has_value());
    }
  }
}

// The compact form gives back the plain bytes to the byte, so every value as it was; a text, a
// number or a date said again costs a reference, whatever kind repeats it.
TEST(ZMStoreEncoding, TheCompactFormReadsBackEveryValueExactlyAndSpellsRepeatsOnce) {
  ZMArray batch;
  for (int n = 0; n < 25; ++n) batch.push_back(zmStoredRequestSample(n));
  const ZMObject cases[] = {
      ZMObject::null(),
      ZMArray{true, false, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
      ZMArray{std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0, std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::quiet_NaN(), -0.0, ZMObject::date(-0.0), ZMObject::date(0.0)},
      // The same bits as a real and as a date, the same bytes as text, data and key: kinds kept.
      ZMArray{1.5, ZMObject::date(1.5), ZMObject::date(1.5), 1.5},
      ZMDictionary{{"abc", "abc"}, {"abcd", ZMObject::data("abc"s)}, {"x", ZMArray{"abc", "ab", "ab", ""}},
                   {"", ZMObject::data(""s)}, {"a\0b"s, "a\0b"s}},
      ZMDictionary{{"k", ZMArray{ZMDictionary{{"k", "k"}}, ZMDictionary{{"kk", "kk"}}, ZMDictionary{{"kkk", "kkk"}}}}},
      zmNestedDictionary(ZMStoreEncoding::kMaximumDepth),
      ZMObject(std::string(100000, 'z')),
      zmStoredRequestSample(0),
      ZMObject(batch),
  };
  for (const ZMObject& value : cases) {
    SCOPED_TRACE(value.description().substr(0, 200));
    const std::string plain = *ZMStoreEncoding::encode(value);
    const std::string compact = ZMStoreEncoding::compact(plain);
    EXPECT_LE(compact.size(), plain.size());
    if (compact != plain) {
      EXPECT_EQ(ZMStoreEncoding::expand(compact), plain);
    }
    EXPECT_TRUE(ZMObject::sameContent(ZMStoreEncoding::decode(compact), value));
  }
  const std::string request = *ZMStoreEncoding::encode(zmStoredRequestSample(0));
  EXPECT_LT(ZMStoreEncoding::compact(request).size(), request.size() / 2);
  const std::string requests = *ZMStoreEncoding::encode(ZMObject(batch));
  EXPECT_LT(ZMStoreEncoding::compact(requests).size(), requests.size() / 3);

  // A value with list references keeps them.
  ZMStoredList stored;
  stored.append("one");
  stored.append("two");
  const ZMObject list(stored.value().arrayValue());
  const ZMObject withList(ZMDictionary{{"rawValueObject", stored.value()}, {"name", "rawValueObject"}});
  std::vector<std::shared_ptr<const ZMDeferredValue>> lists;
  const std::string plainWithList =
      *ZMStoreEncoding::encodeWithLists(withList, [](const ZMDeferredValue&) { return true; }, lists);
  const std::string compactWithList = ZMStoreEncoding::compact(plainWithList);
  EXPECT_TRUE(ZMStoreEncoding::refersToLists(compactWithList));
  EXPECT_EQ(ZMStoreEncoding::expand(compactWithList), plainWithList);
  EXPECT_TRUE(ZMObject::sameContent(ZMStoreEncoding::decodeWithLists(compactWithList, [&](std::size_t) { return list; }),
                                    ZMObject(ZMDictionary{{"rawValueObject", list}, {"name", "rawValueObject"}})));
}

TEST(ZMStoreEncoding, ACompactFormSharingTextsSpellsThemNoMoreAndReadsBackOnlyWithThem) {
  const std::string first = *ZMStoreEncoding::encode(zmStoredRequestSample(0));
  const std::vector<std::string> shared = ZMStoreEncoding::sharedTexts(first, 64);
  ASSERT_FALSE(shared.empty());
  for (const std::string& text : shared) {
    EXPECT_GE(text.size(), ZMStoreEncoding::kMinimumSharedBytes);
    EXPECT_LE(text.size(), 64u);
    EXPECT_EQ(std::count(shared.begin(), shared.end(), text), 1);
  }
  EXPECT_TRUE(ZMStoreEncoding::sharedTexts("not encoded", 64).empty());
  const ZMObject cases[] = {zmStoredRequestSample(0), zmStoredRequestSample(7), ZMObject(ZMArray{"abc", "abc", "xyz"}),
                            ZMObject::null()};
  for (const ZMObject& value : cases) {
    SCOPED_TRACE(value.description().substr(0, 200));
    const std::string plain = *ZMStoreEncoding::encode(value);
    const std::string compact = ZMStoreEncoding::compact(plain, shared);
    EXPECT_LE(compact.size(), plain.size());
    EXPECT_EQ(ZMStoreEncoding::expand(compact, shared).value_or(compact), plain);
  }
  // A request like the first spells hardly any of its names and keys.
  const std::string other = *ZMStoreEncoding::encode(zmStoredRequestSample(7));
  const std::string sharing = ZMStoreEncoding::compact(other, shared);
  EXPECT_LT(sharing.size() * 3, ZMStoreEncoding::compact(other).size() * 2);
  // Without the same texts its references are missing or wrong: never the value.
  std::string problem;
  EXPECT_NE(ZMStoreEncoding::expand(sharing, std::vector<std::string>(), &problem), other);
  std::vector<std::string> otherTexts = shared;
  std::reverse(otherTexts.begin(), otherTexts.end());
  EXPECT_NE(ZMStoreEncoding::expand(sharing, otherTexts), other);
}

TEST(ZMStoreEncoding, HostileCompactBytesDecodeToNilWithAReason) {
  const std::string text(1 << 16, 't');
  // One text spelt out, then said again until it stands for more than a compact row may hold.
  std::string bomb = "\x03\x01\x09\xff\xff\x01\x07\x80\x80\x08"s + text;
  for (int i = 0; i < 1100; ++i) bomb += "\x07\x01"s;
  bomb.resize(bomb.size() + (0x7fff - 1101), '\x00');
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"no plain version", "\x03"s, "not in the compact form"},
      {"unknown plain version", "\x03\x07\x00"s, "unknown encoding version 7"},
      {"a text said again before any", "\x03\x01\x07\x01"s, "repeats is missing"},
      {"a short text is never said again", "\x03\x01\x09\x02\x07\x04" "ab" "\x07\x01"s, "repeats is missing"},
      {"a number said again before any", "\x03\x01\x0d\x00"s, "repeats is missing"},
      {"a repeat in the plain form", "\x01\x0c\x00"s, "unknown tag 12"},
      {"a text cut off", "\x03\x01\x07\x0a" "ab"s, "ends early"},
      {"trailing bytes", "\x03\x01\x00\x00"s, "bytes follow"},
      {"nesting one too deep", "\x03\x01" + repeated("\x0a\x01\x02k"s, 513) + "\x00"s, "deeper than 512"},
      {"expanding past the bound", bomb, "expands past"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_TRUE(ZMStoreEncoding::decode(c.bytes, &reason).isNil()) << c.name;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

// A value read deferred is the value decode gives, plain or compact, and refused where decode
// refuses it; a large container is checked whole at once but made only when it is read, and a
// store writes it back as the plain bytes it stands for.
TEST(ZMStoreEncoding, AValueReadDeferredIsTheValueDecodeGivesAndRefusedWhereItIs) {
  ZMArray batch;
  for (int n = 0; n < 3; ++n) batch.push_back(zmStoredRequestSample(n));
  const ZMObject values[] = {
      ZMObject(42),
      ZMArray{1, "short"},
      zmStoredRequestSample(0),
      ZMObject(batch),
      ZMDictionary{{"deep", zmNestedDictionary(ZMStoreEncoding::kMaximumDepth - 1)}, {"pad", std::string(600, 'p')}},
  };
  for (const ZMObject& value : values) {
    const std::string plain = *ZMStoreEncoding::encode(value);
    for (const std::string& bytes : {plain, ZMStoreEncoding::compact(plain)}) {
      SCOPED_TRACE(value.description().substr(0, 100) + (bytes == plain ? " plain" : " compact"));
      const ZMObject read = ZMStoreEncoding::decodeDeferred(bytes);
      if (bytes.size() > 600) {
        ASSERT_NE(read.deferredSource(), nullptr);
        EXPECT_EQ(read.count(), value.count());
        int depth = 0;
        ZMStoreEncoding::check(value, nullptr, &depth);
        EXPECT_EQ(read.deferredSource()->depth(), depth);
        EXPECT_EQ(ZMStoreEncoding::encode(read), plain);
      }
      EXPECT_TRUE(ZMObject::sameContent(read, value));
      EXPECT_TRUE(ZMObject::sameContent(read, ZMStoreEncoding::decode(bytes)));
    }
  }

  // Damage deep inside, plain and compact: a key given twice, a tag unknown, a text cut off,
  // nesting past the limit.
  const std::string damaged[] = {
      "\x01\x0a\x02\x01k\x07\x82\x05"s + std::string(642, 'x') + "\x01k\x00"s,
      "\x03\x01\x0a\x02\x06kkk\x07\x84\x0a"s + std::string(642, 'x') + "\x01\x00"s,
      "\x03\x01\x0a\x02\x02k\x07\x84\x0a"s + std::string(642, 'x') + "\x02l\x63"s,
      "\x01\x09\x02\x07\x82\x05"s + std::string(642, 'x') + "\x07\x05xy"s,
      "\x03\x01\x09\x02\x07\x84\x0a"s + std::string(642, 'x') + repeated("\x09\x01"s, 600) + "\x00"s,
  };
  const char* reasons[] = {"repeats a key", "repeats a key", "unknown tag 99", "ends early", "deeper than 512"};
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    std::string reason;
    EXPECT_TRUE(ZMStoreEncoding::decodeDeferred(damaged[i], &reason).isNil()) << i;
    EXPECT_NE(reason.find(reasons[i]), std::string::npos) << i << ": " << reason;
  }
}

// A text at the top of a stored dictionary not read yet is read from its compact bytes as the made
// dictionary would give it: after a long value, repeating a text spelt before it, absent, or of
// another kind (nil); the dictionary is not made for it.
TEST(ZMStoreEncoding, ATopLevelTextOfADeferredDictionaryIsReadFromItsBytesAsTheValueHoldsIt) {
  ZMDictionary value = zmStoredRequestSample(0).dictionaryValue();
  value.setObject(ZMObject("Tracker.reading3Valid"), "specNameString");  // a text the records spelt before
  value.setObject(ZMObject(7), "number");
  value.setObject(ZMObject::data(ZMBytes{1, 2, 3}), "bytes");
  const std::string bytes = ZMStoreEncoding::compact(*ZMStoreEncoding::encode(ZMObject(value)));
  const ZMObject read = ZMStoreEncoding::decodeDeferred(bytes);
  ASSERT_NE(read.deferredSource(), nullptr);
  for (const char* key : {"classNameString", "uuidString", "specNameString", "number", "bytes", "validValuePersistedDictionaryArray",
                          "absent"}) {
    SCOPED_TRACE(key);
    ZMObject text;
    ASSERT_TRUE(read.deferredSource()->topLevelText(key, text));
    const ZMObject held = value.objectForKey(key);
    EXPECT_EQ(text, held.isString() ? held : ZMObject());
    EXPECT_EQ(read.textForKey(key), text);
  }
  EXPECT_EQ(read.textForKey("specNameString"), ZMObject("Tracker.reading3Valid"));
  // Nothing made: the bytes are still what it holds.
  EXPECT_EQ(read.contentWithoutKeeping().dictionaryValue().size(), value.size());
  EXPECT_EQ(read.count(), value.size());
}

// A large container inside a stored value waits in its bytes until it is read: the bytes are what
// it weighs meanwhile, what a store writes back (to the byte, even a length that was written long),
// and what two such values compare by. Small ones, the value itself, and any holding a list
// reference are read whole, as are the containers inside a kept one once it is read.
TEST(ZMStoreEncoding, ALargeNestedContainerIsKeptInItsBytesUntilRead) {
  const std::string text(600, 'x');
  // { "d": { "k": text } }, the text's length written in three bytes where two would do.
  const std::string bytes =
      "\x01\x0a\x01\x01"
      "d"
      "\x0a\x01\x01"
      "k"
      "\x07\xd8\x84\x00"s +
      text;
  const ZMObject decoded = ZMStoreEncoding::decode(bytes);
  ASSERT_TRUE(decoded.isDictionary());
  EXPECT_EQ(decoded.deferredSource(), nullptr);
  const ZMObject kept = decoded.objectForKey("d");
  ASSERT_NE(kept.deferredSource(), nullptr);
  ASSERT_NE(kept.deferredSource()->encoding(), nullptr);
  EXPECT_TRUE(kept.isDictionary());
  EXPECT_EQ(kept.count(), 1u);
  EXPECT_EQ(ZMStoreEncoding::encode(decoded), bytes);  // unmade, so as it stands
  EXPECT_EQ(ZMStoreEncoding::encodedSize(decoded), bytes.size());
  EXPECT_TRUE(ZMObject::sameContent(kept, ZMStoreEncoding::decode(bytes).objectForKey("d")));
  const ZMObject tree(ZMDictionary{{"d", ZMDictionary{{"k", text}}}});
  EXPECT_TRUE(ZMObject::sameContent(decoded, tree));
  EXPECT_EQ(decoded, tree);
  EXPECT_EQ(kept.objectForKey("k"), ZMObject(text));

  // A large array of large dictionaries keeps the dictionaries, not itself; a small one nothing.
  ZMArray rows;
  for (int i = 0; i < 3; ++i) rows.push_back(ZMDictionary{{"k", text}, {"small", ZMDictionary{{"n", i}}}});
  const ZMObject nested(ZMDictionary{{"rows", rows}, {"small", ZMArray{1, 2}}});
  const ZMObject read = ZMStoreEncoding::decode(*ZMStoreEncoding::encode(nested));
  EXPECT_EQ(read.objectForKey("rows").deferredSource(), nullptr);
  EXPECT_EQ(read.objectForKey("small").deferredSource(), nullptr);
  for (const ZMObject& row : read.objectForKey("rows").arrayValue()) {
    EXPECT_NE(row.deferredSource(), nullptr);
    EXPECT_EQ(row.objectForKey("small").deferredSource(), nullptr);
  }
  EXPECT_EQ(read, nested);

  // With a list reference inside, a container is read whole: its bytes alone could not make it.
  const std::string withList =
      "\x02\x0a\x01\x01"
      "d"
      "\x0a\x02\x01"
      "k"
      "\x07\xd8\x04"s +
      text + "\x01l\x0b\x00"s;
  const ZMObject list(ZMArray{"element"});
  const ZMObject resolved = ZMStoreEncoding::decodeWithLists(withList, [&](std::size_t) { return list; });
  EXPECT_EQ(resolved.objectForKey("d").deferredSource(), nullptr);
  EXPECT_EQ(resolved.objectForKey("d").objectForKey("l"), list);
}

// A deferred dictionary that writes its own encoding: {"name": text, "list": [1, inner], "row": row}
// with row given as its bytes; make() is counted.
class WritingSource final : public ZMDeferredValue {
 public:
  WritingSource(ZMObject text, ZMObject inner, ZMObject row) : text_(std::move(text)), inner_(std::move(inner)), row_(std::move(row)) {}
  ZMObject::Kind kind() const noexcept override { return ZMObject::Kind::Dictionary; }
  ZMObject make() const override {
    ++madeCount;
    return ZMObject(ZMDictionary{{"name", text_}, {"list", ZMArray{1, inner_}}, {"row", row_}});
  }
  std::size_t count() const noexcept override { return 3; }
  bool storable() const noexcept override { return true; }
  int depth() const noexcept override { return 1 + std::max(1 + inner_.depth(), row_.depth()); }
  bool writeEncoding(ZMEncodingWriter& writer) const override {
    writer.beginDictionary(3);
    writer.key("name");
    if (!writer.value(text_)) return true;
    writer.key("list");
    writer.beginArray(2);
    if (!writer.value(ZMObject(1)) || !writer.value(inner_)) return true;
    writer.end();
    writer.key("row");
    writer.encodedValue(ZMStoreEncoding::encode(row_)->substr(1));
    writer.end();
    return true;
  }
  mutable int madeCount = 0;

 private:
  ZMObject text_;
  ZMObject inner_;
  ZMObject row_;
};

TEST(ZMStoreEncoding, ASourceWritingItsEncodingGivesTheBytesOfTheValueItMakesWithoutMakingIt) {
  const ZMObject row(ZMDictionary{{"k", "v"}, {"n", ZMArray{2.5, ZMObject::date(3)}}});
  const ZMObject kept = ZMStoreEncoding::decode(*ZMStoreEncoding::encode(
      ZMObject(ZMArray{ZMDictionary{{"large", std::string(600, 'x')}}}))).arrayValue().front();
  ASSERT_NE(kept.deferredSource(), nullptr);
  const struct {
    const char* name;
    ZMObject inner;
  } cases[] = {{"a scalar", ZMObject("scalar")}, {"a tree", ZMObject(ZMDictionary{{"a", ZMArray{true, ZMObject::null()}}})},
               {"a container kept in its bytes", kept}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = std::make_shared<const WritingSource>(ZMObject("text"), c.inner, row);
    const ZMObject wrapped(ZMArray{ZMObject::deferred(source), 7});
    const std::optional<std::string> written = ZMStoreEncoding::encode(wrapped);
    EXPECT_EQ(source->madeCount, 0);
    const ZMObject made(ZMArray{source->make(), 7});
    EXPECT_EQ(written, ZMStoreEncoding::encode(made));
    ASSERT_TRUE(written);
    EXPECT_EQ(ZMStoreEncoding::decode(*written), made);
  }
  // What it writes is refused as any value is: nil, or nesting past the limit.
  std::string reason;
  const auto withNil = std::make_shared<const WritingSource>(ZMObject(), ZMObject(1), row);
  EXPECT_FALSE(ZMStoreEncoding::encode(ZMObject::deferred(withNil), &reason));
  EXPECT_NE(reason.find("nil is not a value"), std::string::npos) << reason;
  const auto deep = std::make_shared<const WritingSource>(ZMObject("text"), zmNestedDictionary(ZMStoreEncoding::kMaximumDepth - 2), row);
  EXPECT_TRUE(ZMStoreEncoding::encode(ZMObject::deferred(deep)));
  EXPECT_FALSE(ZMStoreEncoding::encode(ZMObject(ZMArray{ZMObject::deferred(deep)}), &reason));
  EXPECT_NE(reason.find("deeper than 512"), std::string::npos) << reason;
}

TEST(ZMStoreEncoding, AnEncodedValuesLengthIsFoundAndSaysWhetherItIsSpeltAsEncodeSpellsIt) {
  const struct {
    std::string bytes;
    std::optional<std::size_t> length;
    bool spelledAsEncodeSpellsBool;
  } cases[] = {
      {"\x00\x00"s, 1, true},
      {"\x07\x02" "ab" "tail"s, 4, true},
      {"\x07\x82\x00" "ab"s, 5, false},
      {"\x0a\x01\x01k\x09\x01\x03\x04"s, 8, true},
      {"\x09\x81\x00\x00"s, 4, false},
      {"\x09\x02\x00"s, std::nullopt, true},
      {"\x0b\x00"s, std::nullopt, true},
  };
  for (const auto& c : cases) {
    bool spelledAsEncodeSpellsBool = false;
    EXPECT_EQ(ZMStoreEncoding::encodedValueLength(c.bytes, &spelledAsEncodeSpellsBool), c.length) << ZMObject::data(c.bytes).description();
    if (c.length) {
      EXPECT_EQ(spelledAsEncodeSpellsBool, c.spelledAsEncodeSpellsBool) << ZMObject::data(c.bytes).description();
    }
  }
}

}  // namespace
