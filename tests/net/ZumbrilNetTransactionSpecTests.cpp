/*
 * Pins down how a JSON table becomes net transaction specs and how a spec then answers for itself.
 * Text goes through the array reader, which keeps the named objects and keys them by name, while a
 * single parsed object goes through the object factory, which is less strict about names. A
 * finished spec is asked for its flags with their defaults, for its endpoint with the host filled
 * in, and for its completion blocks. Each test builds its own specs, so the tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "net/ZumbrilNetTransactionSpec.hpp"
#include "platform/ZMJSON.hpp"

namespace {

using SpecDictionary = std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary>;

SpecDictionary read(const ZMObject& text) {
  return ZumbrilNetTransactionSpec::netTransactionSpecArrayDictionaryWithJSONArrayString(text);
}

TEST(ZumbrilNetTransactionSpec, ReadingTheTableText) {
  struct Case {
    const char* name;
    ZMObject text;
    std::vector<std::string> expectedNames;  // empty: no dictionary at all
  };
  const Case cases[] = {
      {"nil text", ZMObject(), {}},
      {"not JSON", "[{\"nameString\":", {}},
      {"an object, not an array", R"({"nameString": "A"})", {}},
      {"an empty array", "[]", {}},
      {"no element gives a named spec", R"([1, "s", {}, {"endpointString": "x"}, {"nameString": 7}])", {}},
      {"non-objects and unnamed specs are skipped",
       R"([1, {"nameString": "A"}, "s", {"x": 1}, {"nameString": "B"}])",
       {"A", "B"}},
      {"a spec without a class name is entered", R"([{"nameString": "NoClass"}])", {"NoClass"}},
  };
  for (const Case& c : cases) {
    SpecDictionary dictionary = read(c.text);
    // An empty expectation stands for a null pointer rather than an empty dictionary, so a caller
    // of the reader has to check for null before iterating. Even the well-formed text [] ends
    // here.
    if (c.expectedNames.empty()) {
      EXPECT_EQ(dictionary, nullptr) << c.name;
      continue;
    }
    // Stops the test on null, because the loop below dereferences the pointer.
    ASSERT_NE(dictionary, nullptr) << c.name;
    std::vector<std::string> names;
    for (const auto& [name, spec] : *dictionary) names.push_back(name);
    EXPECT_EQ(names, c.expectedNames) << c.name;
  }
}

TEST(ZumbrilNetTransactionSpec, ALaterSpecOfTheSameNameWins) {
  SpecDictionary dictionary = read(R"([{"nameString": "EventNetTransaction", "endpointString": "first"},
                                       {"nameString": "EventNetTransaction", "endpointString": "second"}])");
  ASSERT_NE(dictionary, nullptr);
  // Two elements with one name leave one entry. The endpoint "second" shows that the later element
  // replaces the earlier one instead of being skipped.
  ASSERT_EQ(dictionary->size(), 1u);
  EXPECT_EQ(dictionary->at("EventNetTransaction")->endpointString(), ZMObject("second"));
}

TEST(ZumbrilNetTransactionSpec, FlagsResolveWithTheirDefaults) {
  struct Case {
    const char* json;
    bool updateWatch;
    bool bodyRequired;
    bool withoutBatching;
  };
  // The first row gives the defaults: false, true, false. The next two rows turn each flag to the
  // opposite of its default, so a flag that was ignored would show. Numbers count by being zero or
  // not: 2 and -1 read as true, 0 as false.
  const Case cases[] = {
      {R"({"nameString": "N"})", false, true, false},
      {R"({"nameString": "N", "updateWatchPropertiesBool": true, "requestBodyObjectRequiredBool": false,
           "shouldBeSentWithoutBatchingBool": true})",
       true, false, true},
      {R"({"nameString": "N", "updateWatchPropertiesBool": 2, "requestBodyObjectRequiredBool": 0,
           "shouldBeSentWithoutBatchingBool": -1})",
       true, false, true},
      // A flag of another kind reads as absent.
      {R"({"nameString": "N", "updateWatchPropertiesBool": "yes", "requestBodyObjectRequiredBool": "no",
           "shouldBeSentWithoutBatchingBool": [true]})",
       false, true, false},
  };
  for (const Case& c : cases) {
    auto spec = ZumbrilNetTransactionSpec::netTransactionSpecWithJSONObject(ZMJSON::read(c.json));
    ASSERT_NE(spec, nullptr) << c.json;
    EXPECT_EQ(spec->updateWatchPropertiesBoolNumber_resolvedBool(), c.updateWatch) << c.json;
    EXPECT_EQ(spec->requestBodyObjectRequiredBoolNumber_resolvedBool(), c.bodyRequired) << c.json;
    EXPECT_EQ(spec->shouldBeSentWithoutBatchingBoolNumber_resolvedBool(), c.withoutBatching) << c.json;
  }
  // The default lives in the resolved getter alone. The plain property stays nil, so an absent
  // flag can still be told from one that was set to false.
  EXPECT_TRUE(ZumbrilNetTransactionSpec::netTransactionSpecWithJSONObject(ZMJSON::read(R"({"nameString": "N"})"))
                  ->updateWatchPropertiesBoolNumber()
                  .isNil());
  // What is not a dictionary gives no spec, but an empty dictionary does. The name is therefore
  // demanded by the array reader, which skips unnamed elements, and not by this factory.
  EXPECT_EQ(ZumbrilNetTransactionSpec::netTransactionSpecWithJSONObject(ZMObject("text")), nullptr);
  EXPECT_EQ(ZumbrilNetTransactionSpec::netTransactionSpecWithJSONObject(ZMObject()), nullptr);
  EXPECT_NE(ZumbrilNetTransactionSpec::netTransactionSpecWithJSONObject(ZMObject(ZMDictionary{})), nullptr);
}

TEST(ZumbrilNetTransactionSpec, EndpointResolution) {
  struct Case {
    ZMObject endpoint;
    ZMObject hostname;
    ZMObject expected;
  };
  const Case cases[] = {
      {"https://{HOSTNAME}/track/json", "h.example.com", "https://h.example.com/track/json"},
      {"https://{HOSTNAME}/track/json", ZMObject(), "https:///track/json"},
      {"https://fixed.example.com/track/json", "h", "https://fixed.example.com/track/json"},
      {"https://{HOSTNAME}/{HOSTNAME}", "h", "https://h/h"},
      {"{hostname} {HOSTNAME", "h", "{hostname} {HOSTNAME"},
      {ZMObject(), "h", ZMObject()},
  };
  for (const Case& c : cases) {
    ZumbrilNetTransactionSpec spec;
    spec.setEndpointString(c.endpoint);
    EXPECT_EQ(spec.endpointString_resolvedStringWithHostnameString(c.hostname), c.expected) << c.endpoint.description();
    // Compares nil separately, so a nil endpoint has to resolve to nil and not to an empty string,
    // whatever the equality above makes of the two.
    EXPECT_EQ(spec.endpointString_resolvedStringWithHostnameString(c.hostname).isNil(), c.expected.isNil());
  }
}

TEST(ZumbrilNetTransactionSpec, CompletionBlocksAreKeptApart) {
  ZumbrilNetTransactionSpec spec;
  std::vector<std::string> calls;
  // The returned block holds the vector by reference, so the vector must outlive every call of the
  // block. The label is copied as a pointer, which is enough because string literals last for the
  // whole run.
  auto recorder = [&calls](const char* name) {
    return [&calls, name](const auto&, const auto&, const ZMObject&) { calls.emplace_back(name); };
  };
  spec.setRequestDidCompleteSuccessfullyBlock(recorder("successfully"));
  spec.setRequestDidCompleteSuccessfullyByDroppingBlock(recorder("dropping"));
  spec.setRequestDidCompleteUnsuccessfullyBlock(recorder("unsuccessfully"));
  spec.setRequestDidCompleteUnsuccessfullyWithErrorBlock(recorder("error"));
  // The blocks are called in another order than they were set. Setters and getters that shared or
  // swapped a slot would change the recorded sequence.
  spec.requestDidCompleteUnsuccessfullyWithErrorBlock()(nullptr, nullptr, ZMObject());
  spec.requestDidCompleteSuccessfullyBlock()(nullptr, nullptr, ZMObject());
  spec.requestDidCompleteUnsuccessfullyBlock()(nullptr, nullptr, ZMObject());
  spec.requestDidCompleteSuccessfullyByDroppingBlock()(nullptr, nullptr, ZMObject());
  EXPECT_EQ(calls, (std::vector<std::string>{"error", "successfully", "unsuccessfully", "dropping"}));
}

}  // namespace
