#include <gtest/gtest.h>

#include "net/ZumbrilDictionaryFormat.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMTestValues.hpp"
#include "testing/ZMVirtualTimeTest.hpp"

namespace {

// Captures, for every entry that names a value, the value chosen from the local values and the
// registry, when it is permitted - as a transaction does when it is made.
ZumbrilValidValueArrayDictionary capture(const ZumbrilDictionaryFormat& format,
                                         const ZumbrilValidArrayDictionary* local,
                                         const ZumbrilValidArrayDictionary* registry) {
  ZumbrilValidValueArrayDictionary captured;
  for (const auto& entry : *format.dictionaryEntryFormatArray()) {
    auto valid = entry->valueValidFromLocalValidArrayDictionary(local, registry);
    // The null test has to come first: an entry without a value name, or one whose name is found
    // in neither source, yields no value to ask for permission.
    if (!valid || !valid->permittedToCalculateOrSendBool()) continue;
    auto record = valid->validValue();
    // The key is the value's own name, not the entry's keyString, so two entries that name the
    // same value share one record. In BuilderCases "data" and "link" both lead to
    // "Local.identityLinkDictionaryValid".
    captured[record->valid_nameString().stringValue()] = record;
  }
  return captured;
}

// Takes the text of a JSON array and wraps it as the one member a format is parsed from: "[]"
// becomes {"dictionaryEntryFormatArray": []}. Text that does not parse gives null, so callers
// dereference the result only with literals known to be well formed.
std::shared_ptr<ZumbrilDictionaryFormat> format(const char* entriesJSON) {
  return ZumbrilDictionaryFormat::dictionaryFormatWithJSONDictionaryString(
      ZMObject(std::string(R"({"dictionaryEntryFormatArray": )") + entriesJSON + "}"));
}

class DictionaryFormat : public ZMVirtualTimeTest {
 protected:
  void SetUp() override {
    ZMVirtualTimeTest::SetUp();
    // An in-memory store for each test, so what one test's values keep there does not reach the
    // next test or a file.
    ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the store goes before the virtual-time base is taken
    // down.
    ZMUserDefaults::setStandardUserDefaults(nullptr);
    ZMVirtualTimeTest::TearDown();
  }

  ZMObject build(const ZumbrilDictionaryFormat& bodyFormat, const ZumbrilValidArrayDictionary* local,
                 const ZumbrilValidArrayDictionary* registry, ZumbrilValidValueArrayDictionary* watched = nullptr,
                 const ZMObject& starting = ZMObject()) {
    captured_ = capture(bodyFormat, local, registry);
    ZMObject body = bodyFormat.mutableDictionaryWithStartingMutableDictionary(starting, &captured_, watched);
    // Written as text as it is made, the body is byte for byte the JSON writer's text of its object.
    std::string text = "before";
    const bool written = bodyFormat.appendJSONTextWithStartingMutableDictionary(text, 0, starting, &captured_, nullptr);
    const std::optional<std::string> expected = ZMJSON::write(body, false);
    EXPECT_EQ(written, expected.has_value());
    if (written && expected) {
      EXPECT_EQ(text, "before" + *expected);
    }
    return body;
  }

  // Has to stay above values_, whose initializer uses it; members are initialized in the order
  // they are declared.
  std::shared_ptr<ZMTestValidDelegate> delegate_ = std::make_shared<ZMTestValidDelegate>();
  ZMTestValues values_{delegate_};
  ZumbrilValidValueArrayDictionary captured_;
};

TEST_F(DictionaryFormat, ParsingSkipsWhatIsNotAnEntry) {
  // Nil, an array, a nil string and unparsable text all give null, which keeps them apart from the
  // empty but usable format that "{}" gives below.
  EXPECT_EQ(ZumbrilDictionaryFormat::dictionaryFormatWithJSONObject(ZMObject()), nullptr);
  EXPECT_EQ(ZumbrilDictionaryFormat::dictionaryFormatWithJSONObject(ZMObject(ZMArray{})), nullptr);
  EXPECT_EQ(ZumbrilDictionaryFormat::dictionaryFormatWithJSONDictionaryString(ZMObject()), nullptr);
  EXPECT_EQ(ZumbrilDictionaryFormat::dictionaryFormatWithJSONDictionaryString("not json"), nullptr);

  auto empty = ZumbrilDictionaryFormat::dictionaryFormatWithJSONDictionaryString("{}");
  ASSERT_NE(empty, nullptr);
  // A missing entry array stays null instead of becoming an empty array, and building must cope
  // with that: the starting dictionary comes back as it was, even with null for the captured
  // values.
  EXPECT_EQ(empty->dictionaryEntryFormatArray(), nullptr);
  const ZMObject starting(ZMDictionary{{"nt_id", "ID"}});
  EXPECT_EQ(empty->mutableDictionaryWithStartingMutableDictionary(starting, nullptr, nullptr), starting);

  auto parsed = format(R"([1, "s", {"keyString": "a", "valueValidSourceLocalBool": false,
                            "valueValidSourceGlobalBool": "no", "valueValidPropertyNameString": "p"}, [], {}])");
  ASSERT_NE(parsed, nullptr);
  // Of the five elements, the number, the string and the nested array are skipped. The full object
  // and the bare {} remain, which makes 2.
  ASSERT_EQ(parsed->dictionaryEntryFormatArray()->size(), 2u);
  const auto& entry = *parsed->dictionaryEntryFormatArray()->front();
  EXPECT_EQ(entry.keyString(), ZMObject("a"));
  EXPECT_FALSE(entry.valueValidSourceLocalBool());
  EXPECT_TRUE(entry.valueValidSourceGlobalBool()) << "a flag of another kind keeps its default";
  EXPECT_EQ(entry.valueValidPropertyNameString(), ZMObject("p"));
  // The last entry came from {}, so this shows the default of the flag when its key is absent.
  EXPECT_TRUE(parsed->dictionaryEntryFormatArray()->back()->valueValidSourceLocalBool());
}

TEST_F(DictionaryFormat, ValueChoiceFollowsTheSourceFlags) {
  // "Name" is in both sources with different texts, so the text of the chosen value tells which
  // source it came from. "Other" is in the registry alone.
  auto local = makeValidArrayDictionary({values_.string("Name", "local")});
  auto registry = makeValidArrayDictionary({values_.string("Name", "registry"), values_.string("Other", "o")});
  struct Case {
    const char* entryJSON;
    ZMObject expected;  // the chosen value's text; nil for none
  };
  // With both flags on, the local value wins. Switching one source off leaves the other, and no
  // fallback goes to a source that is off: "Other" with the global flag false finds nothing
  // although the registry has it. The number 0 counts as false here, unlike the string "no" in the
  // parsing test, which leaves the default.
  const Case cases[] = {
      {R"({"valueValidNameString": "Name"})", "local"},
      {R"({"valueValidNameString": "Name", "valueValidSourceLocalBool": false})", "registry"},
      {R"({"valueValidNameString": "Name", "valueValidSourceGlobalBool": false})", "local"},
      {R"({"valueValidNameString": "Other", "valueValidSourceGlobalBool": false})", ZMObject()},
      {R"({"valueValidNameString": "Name", "valueValidSourceLocalBool": 0, "valueValidSourceGlobalBool": 0})",
       ZMObject()},
      {R"({"valueValidNameString": "Missing"})", ZMObject()},
      {R"({"keyString": "k"})", ZMObject()},
  };
  for (const Case& c : cases) {
    auto entry = ZumbrilDictionaryEntryFormat::dictionaryEntryFormatWithJSONDictionary(ZMJSON::read(c.entryJSON));
    auto chosen = entry->valueValidFromLocalValidArrayDictionary(local.get(), registry.get());
    // No choice is a null pointer, so it is turned into nil to be compared with the table.
    EXPECT_EQ(chosen ? chosen->valueObject() : ZMObject(), c.expected) << c.entryJSON;
  }
  auto entry = ZumbrilDictionaryEntryFormat::dictionaryEntryFormatWithJSONDictionary(
      ZMJSON::read(R"({"valueValidNameString": "Name"})"));
  // A missing local dictionary is passed over like one without the name, and the registry answers.
  // With both missing, the result is null.
  EXPECT_EQ(entry->valueValidFromLocalValidArrayDictionary(nullptr, registry.get())->valueObject(),
            ZMObject("registry"));
  EXPECT_EQ(entry->valueValidFromLocalValidArrayDictionary(nullptr, nullptr), nullptr);
}

TEST_F(DictionaryFormat, BuilderCases) {
  auto registry = makeValidArrayDictionary({
      values_.date("Tracker.currentDateValid", 60.9),
      values_.dictionary("Local.identityLinkDictionaryValid", ZMDictionary{{"email", "a@b.c"}, {"uptime", "replaced"}}),
      values_.seconds("Tracker.upTimeIntervalValid", 1.23456),
      values_.string("Tracker.refusedStringValid", "secret"),
  });
  delegate_->refusedNames = {"Tracker.refusedStringValid"};
  auto bodyFormat = format(R"([
      {"keyString": "sdk_protocol", "valueObject": "6"},
      {"subChunkNameStringArray": ["data"], "keyString": "usertime", "valueValidNameString": "Tracker.currentDateValid"},
      {"subChunkNameStringArray": ["data"], "keyString": "uptime", "valueValidNameString": "Tracker.upTimeIntervalValid"},
      {"subChunkNameStringArray": ["data"], "keyString": "missing", "valueValidNameString": "Tracker.missingValid"},
      {"subChunkNameStringArray": ["data"], "keyString": "refused", "valueValidNameString": "Tracker.refusedStringValid"},
      {"subChunkNameStringArray": ["empty", "deeper"], "keyString": "none", "valueValidNameString": "Tracker.missingValid"},
      {"keyString": "data", "valueValidNameString": "Local.identityLinkDictionaryValid"},
      {"keyString": "link", "valueValidNameString": "Local.identityLinkDictionaryValid"},
      {"keyString": "fixed", "valueObject": 1, "valueValidNameString": "Tracker.upTimeIntervalValid"},
      {"subChunkNameStringArray": ["n\u00e9\"sted"], "keyString": "k\\\u0001", "valueObject": "v\u00e9\n"},
      {"valueObject": "no key"}
  ])");
  ZumbrilValidValueArrayDictionary watched;
  const ZMObject body = build(*bodyFormat, nullptr, registry.get(), &watched, ZMObject(ZMDictionary{{"nt_id", "ID"}}));
  EXPECT_EQ(body, ZMJSON::read(R"({
      "nt_id": "ID",
      "sdk_protocol": "6",
      "data": {"usertime": 60, "uptime": "replaced", "email": "a@b.c"},
      "empty": {"deeper": {}},
      "link": {"email": "a@b.c", "uptime": "replaced"},
      "fixed": 1,
      "n\u00e9\"sted": {"k\\\u0001": "v\u00e9\n"}
  })"))
      << body.description();
  EXPECT_TRUE(body.objectForKey("sdk_protocol").isString());
  // Every captured value written is recorded, the one under a fixed value too; nothing else.
  std::vector<std::string> recorded;
  for (const auto& [name, record] : watched) recorded.push_back(name);
  EXPECT_EQ(recorded, (std::vector<std::string>{"Local.identityLinkDictionaryValid", "Tracker.currentDateValid",
                                                "Tracker.upTimeIntervalValid"}));
  // Without a watched-values dictionary the body is the same.
  EXPECT_EQ(bodyFormat->mutableDictionaryWithStartingMutableDictionary(ZMObject(ZMDictionary{{"nt_id", "ID"}}),
                                                                       &captured_, nullptr),
            body);
}

TEST_F(DictionaryFormat, WhatIsNotAnObjectIsReplacedAndCapturedValuesStayUnchanged) {
  const ZMObject linked(ZMDictionary{{"a", 1}});
  // A wire form made anew at each asking: the body outlives the object it merged in.
  auto more = values_.dictionary("More", ZMDictionary{{"b", 2}});
  more->setServerFormattedValueObjectBlock([](const std::shared_ptr<ZumbrilValid>&, const ZMObject&) {
    return ZMObject(ZMDictionary{{"a key longer than a short text's room", 2}});
  });
  auto registry = makeValidArrayDictionary({
      values_.string("Text", "plain"),
      values_.dictionary("Object", linked),
      more,
  });
  auto bodyFormat = format(R"([
      {"keyString": "slot", "valueValidNameString": "Text"},
      {"subChunkNameStringArray": ["slot"], "keyString": "inside", "valueObject": true},
      {"keyString": "merge", "valueValidNameString": "Text"},
      {"keyString": "merge", "valueValidNameString": "Object"},
      {"keyString": "whole", "valueValidNameString": "Object"},
      {"keyString": "whole", "valueValidNameString": "More"},
      {"subChunkNameStringArray": ["whole"], "keyString": "c", "valueObject": 3}
  ])");
  const ZMObject body = build(*bodyFormat, nullptr, registry.get());
  EXPECT_EQ(body, ZMJSON::read(R"({
      "slot": {"inside": true},
      "merge": {"a": 1},
      "whole": {"a": 1, "a key longer than a short text's room": 2, "c": 3}
  })"))
      << body.description();
  // The captured object that later entries wrote into is itself unchanged.
  EXPECT_EQ(registry->at("Object")->valueObject(), ZMObject(ZMDictionary{{"a", 1}}));
  EXPECT_EQ(captured_.at("Object")->valid_serverFormattedValueObject(), ZMObject(ZMDictionary{{"a", 1}}));
}

// A format that knows a registry's positions (as a capture asks them) finds its records in one
// walk and writes them through the registry's values: its body is the one the search by name
// writes, also with a record kept under a name not its own or under the name object it holds, a
// name at two positions, a request's own value among the registry's, a value refused after its
// capture, and once the registry has gone.
TEST_F(DictionaryFormat, ABodyWrittenWithARegistrysPositionsIsTheBodyTheSearchWrites) {
  const char* entriesJSON = R"([
      {"keyString": "a", "valueValidNameString": "A"},
      {"subChunkNameStringArray": ["data"], "keyString": "b", "valueValidNameString": "B"},
      {"subChunkNameStringArray": ["data"], "keyString": "c", "valueValidNameString": "C"},
      {"subChunkNameStringArray": ["data"], "keyString": "t", "valueValidNameString": "T"},
      {"keyString": "missing", "valueValidNameString": "M"},
      {"keyString": "again", "valueValidNameString": "A"},
      {"keyString": "own", "valueValidNameString": "L"}
  ])";
  auto registry = makeValidArrayDictionary(
      {values_.string("A", "a"), values_.number("B", 2), values_.string("C", "c"), values_.date("T", 60.9)});
  auto local = makeValidArrayDictionary({values_.string("L", "l")});
  const auto searched = format(entriesJSON);
  const auto walked = format(entriesJSON);
  ASSERT_NE(walked->registryValids(registry), nullptr);
  const auto bodies = [&](const ZumbrilValidValueArrayDictionary& captured) {
    return std::make_pair(searched->mutableDictionaryWithStartingMutableDictionary(ZMObject(), &captured, nullptr),
                          walked->mutableDictionaryWithStartingMutableDictionary(ZMObject(), &captured, nullptr));
  };

  ZumbrilValidValueArrayDictionary captured = capture(*walked, local.get(), registry.get());
  auto [bySearch, byWalk] = bodies(captured);
  const ZMObject expected = ZMJSON::read(R"({"a": "a", "data": {"b": 2, "c": "c", "t": 60}, "again": "a", "own": "l"})");
  EXPECT_EQ(bySearch, expected) << bySearch.description();
  EXPECT_EQ(byWalk, bySearch) << byWalk.description();

  // Each record kept under the name object it holds, as a capture keeps it.
  ZumbrilValidValueArrayDictionary held;
  for (const auto& entry : captured) held.setEntry({ZMObject(), entry.second});
  std::tie(bySearch, byWalk) = bodies(held);
  EXPECT_EQ(bySearch, expected) << bySearch.description();
  EXPECT_EQ(byWalk, bySearch) << byWalk.description();

  // C's record kept under another name only: the search finds it by the name it holds.
  ZumbrilValidValueArrayDictionary renamed = captured;
  ZumbrilValidValueArrayDictionary moved;
  for (const auto& [name, record] : renamed) moved.setValidValue(ZMObject(name == "C" ? "Z" : name), record);
  std::tie(bySearch, byWalk) = bodies(moved);
  EXPECT_EQ(bySearch.objectForKey("data").objectForKey("c"), ZMObject("c"));
  EXPECT_EQ(byWalk, bySearch) << byWalk.description();

  delegate_->refusedNames = {"B"};
  std::tie(bySearch, byWalk) = bodies(captured);
  EXPECT_TRUE(bySearch.objectForKey("data").objectForKey("b").isNil());
  EXPECT_EQ(byWalk, bySearch) << byWalk.description();

  // Gone with its registry, a value's records answer from what they stored.
  registry.reset();
  std::tie(bySearch, byWalk) = bodies(captured);
  EXPECT_EQ(byWalk, bySearch) << byWalk.description();
}

// A body written straight from the values in the order its format's shape gives (every key once
// in its object, no key also an object's name) is byte for byte the JSON text of the object the
// builder makes, with the same values recorded as watched: for values missing, refused, formed by
// a block or nested, objects made by entries that write nothing, entries interleaved across objects,
// a fixed value over a captured one, a starting key an entry writes too (built instead), for a
// registry whose positions the format knows or not, and for bodies written in one run (the
// positions read once for them) after a value was refused in between.
TEST_F(DictionaryFormat, ABodyWrittenInItsFormatsOrderIsTheTextOfTheBuiltBody) {
  auto registry = makeValidArrayDictionary({
      values_.string("A", "a\u00e9\"q"),
      values_.number("B", 2.5),
      values_.date("T", 60.9),
      values_.seconds("S", 1.23456),
      values_.data("D", "hi?"),
      values_.boolean("Y", true),
      values_.dictionary("O", ZMDictionary{{"x", 1}, {"y", ZMArray{ZMObject("z")}}}),
      values_.string("R", "refused"),
  });
  auto formed = values_.string("F", "own");
  formed->setServerFormattedValueObjectBlock(
      [](const std::shared_ptr<ZumbrilValid>&, const ZMObject& value) { return ZMObject(value.stringValue() + "!"); });
  registry = makeValidArrayDictionary({registry->at("A"), registry->at("B"), registry->at("T"), registry->at("S"),
                                       registry->at("D"), registry->at("Y"), registry->at("O"), registry->at("R"),
                                       formed});
  delegate_->refusedNames = {"R"};
  const char* shapes[] = {
      R"([{"keyString": "action", "valueObject": "event"},
          {"keyString": "a", "valueValidNameString": "A"},
          {"subChunkNameStringArray": ["data"], "keyString": "t", "valueValidNameString": "T"},
          {"keyString": "missing", "valueValidNameString": "M"},
          {"subChunkNameStringArray": ["data"], "keyString": "r", "valueValidNameString": "R"},
          {"keyString": "b", "valueValidNameString": "B"},
          {"subChunkNameStringArray": ["other", "deeper"], "keyString": "s", "valueValidNameString": "S"},
          {"subChunkNameStringArray": ["data"], "keyString": "o", "valueValidNameString": "O"},
          {"subChunkNameStringArray": ["empty"], "keyString": "none", "valueValidNameString": "M"},
          {"subChunkNameStringArray": ["only path"], "valueValidNameString": "A"},
          {"subChunkNameStringArray": [1, "data"], "keyString": "d", "valueValidNameString": "D"},
          {"keyString": "fixed", "valueObject": [1, null], "valueValidNameString": "Y"},
          {"subChunkNameStringArray": ["other"], "keyString": "f", "valueValidNameString": "F"}])",
      R"([{"keyString": "nt_id", "valueValidNameString": "A"}, {"keyString": "b", "valueValidNameString": "B"}])",
      R"([{"subChunkNameStringArray": ["nt_id"], "keyString": "b", "valueValidNameString": "B"}])",
  };
  for (const char* shape : shapes) {
    for (const bool positionsBool : {false, true}) {
      const auto bodyFormat = format(shape);
      if (positionsBool) bodyFormat->registryValids(registry);
      delegate_->refusedNames = {"R"};
      const ZumbrilValidValueArrayDictionary captured = capture(*bodyFormat, nullptr, registry.get());
      // The value refused after its capture is left out by both.
      delegate_->refusedNames = {"R", "B"};
      ZumbrilValid::permissionInputsDidChange();
      for (const char* id : {"ID-1", "ID-2"}) {
        ZumbrilValidValueArrayDictionary builtWatched;
        const ZMObject built = bodyFormat->mutableDictionaryWithStartingMutableDictionary(
            ZMObject(ZMDictionary{{"nt_id", id}}), &captured, &builtWatched);
        const std::optional<std::string> expected = ZMJSON::write(built, false);
        ASSERT_TRUE(expected.has_value()) << shape;
        ZumbrilBodyTextRun run;
        for (int body = 0; body < 2; ++body) {
          ZumbrilValidValueArrayDictionary watched;
          std::string text = "[";
          const ZumbrilDictionaryFormat::StartingText starting[] = {{"nt_id", id}};
          EXPECT_TRUE(bodyFormat->appendJSONTextWithStartingTexts(text, 1, starting, &captured, &watched, run));
          EXPECT_EQ(text, "[" + *expected) << shape;
          std::vector<std::string> recorded;
          std::vector<std::string> builtRecorded;
          for (const auto& [name, record] : watched) recorded.push_back(name);
          for (const auto& [name, record] : builtWatched) builtRecorded.push_back(name);
          EXPECT_EQ(recorded, builtRecorded) << shape;
        }
      }
      ZumbrilValid::permissionInputsDidChange();
    }
  }
  // The first shape as the builder makes it, for the record.
  const auto bodyFormat = format(shapes[0]);
  delegate_->refusedNames = {"R"};
  const ZumbrilValidValueArrayDictionary captured = capture(*bodyFormat, nullptr, registry.get());
  EXPECT_EQ(bodyFormat->mutableDictionaryWithStartingMutableDictionary(ZMObject(), &captured, nullptr),
            ZMJSON::read(R"({"action": "event", "a": "a\u00e9\"q",
                             "data": {"t": 60, "o": {"x": 1, "y": ["z"]}, "d": "aGk/"},
                             "b": 2.5, "other": {"deeper": {"s": 1.2346}, "f": "own!"}, "empty": {},
                             "only path": {}, "fixed": [1, null]})"));
}

// A body nested deeper than JSON allows is refused by the ordered writing as by the builder's.
TEST_F(DictionaryFormat, ABodyNestedTooDeeplyIsNoJSONWrittenInOrderToo) {
  auto registry = makeValidArrayDictionary({values_.string("A", "a")});
  const auto bodyFormat = format(R"([{"subChunkNameStringArray": ["p"], "keyString": "a", "valueValidNameString": "A"}])");
  const ZumbrilValidValueArrayDictionary captured = capture(*bodyFormat, nullptr, registry.get());
  for (const int level : {ZMJSON::kMaximumDepth - 2, ZMJSON::kMaximumDepth - 1, ZMJSON::kMaximumDepth}) {
    ZumbrilBodyTextRun run;
    std::string text;
    std::string builtText;
    const bool written = bodyFormat->appendJSONTextWithStartingTexts(text, level, {}, &captured, nullptr, run);
    const ZMObject built = bodyFormat->mutableDictionaryWithStartingMutableDictionary(ZMObject(), &captured, nullptr);
    EXPECT_EQ(written, ZMJSON::appendCompact(builtText, built, level)) << level;
    if (written) {
      EXPECT_EQ(text, builtText);
    }
  }
}

TEST_F(DictionaryFormat, FindingACapturedValueByName) {
  auto registry = makeValidArrayDictionary({values_.string("A", "a")});
  ZumbrilValidValueArrayDictionary captured{{"A", registry->at("A")->validValue()}};
  // Returns the very record that was put in, not an equal one. An unknown name, a nil name and a
  // null dictionary all give null.
  EXPECT_EQ(ZumbrilDictionaryFormat::validValueWithNameString("A", &captured), captured.at("A"));
  EXPECT_EQ(ZumbrilDictionaryFormat::validValueWithNameString("B", &captured), nullptr);
  EXPECT_EQ(ZumbrilDictionaryFormat::validValueWithNameString(ZMObject(), &captured), nullptr);
  EXPECT_EQ(ZumbrilDictionaryFormat::validValueWithNameString("A", nullptr), nullptr);
}

// Records kept under the name they hold sort, are found and are replaced among records kept
// under names of their own; a record put in their place by name keeps the place's name.
TEST_F(DictionaryFormat, CapturedValuesKeptUnderTheNamesTheirRecordsHold) {
  auto registry = makeValidArrayDictionary(
      {values_.string("B", "b"), values_.string("D", "d"), values_.string("C", "c"), values_.string("Other", "o")});
  ZumbrilValidValueArrayDictionary captured;
  captured.setEntry({ZMObject(), registry->at("D")->validValue()});
  captured.setValidValue(ZMObject("C"), registry->at("C")->validValue());
  captured.setEntry({ZMObject(), registry->at("B")->validValue()});
  std::vector<std::string> names;
  for (const auto& [name, record] : captured) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(ZumbrilDictionaryFormat::validValueWithNameString("D", &captured), registry->at("D")->validValue());

  // The same name again replaces the record, whichever way it is kept.
  registry->at("D")->setValueObject("d2");
  captured.setEntry({ZMObject(), registry->at("D")->validValue()});
  captured.setValidValue(ZMObject("B"), registry->at("B")->validValue());
  EXPECT_EQ(captured.size(), 3u);
  EXPECT_EQ(captured.at("D")->valueObject(), ZMObject("d2"));

  // A record of another name put in by name: the entry is still "D".
  captured["D"] = registry->at("Other")->validValue();
  EXPECT_EQ(captured.count("D"), 1u);
  EXPECT_EQ(captured.at("D")->valueObject(), ZMObject("o"));
  names.clear();
  for (const auto& [name, record] : captured) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "D"}));

  // A record made again from another's link holds that name too, and keeps it once its value is
  // gone; a record of no value holds none.
  ZumbrilValidValueArrayDictionary relinked;
  const auto record = registry->at("C")->validValue();
  relinked.setEntry({ZMObject(), ZumbrilValidValue::validValueWithLink(record->link(), "c2", "c2", ZMObject())});
  relinked.setEntry({ZMObject(), registry->at("Other")->validValue()});
  registry.reset();
  names.clear();
  for (const auto& [name, kept] : relinked) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "Other"}));
  EXPECT_EQ(relinked.at("C")->valueObject(), ZMObject("c2"));
  EXPECT_TRUE(ZumbrilValidValue::validValueWithValid(nullptr, "x", "x", ZMObject())->linkedNameString().isNil());
}

}  // namespace
