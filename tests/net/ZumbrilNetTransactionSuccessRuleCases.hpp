/*
 * Pairs each server answer or connection failure with the outcome a transaction must show, and
 * checks that outcome. A test takes the rows from successRuleCases, makes a transaction of each
 * kind in kZMSuccessRuleKinds under that answer, and hands what the recorder, the send queue and
 * the log saw to expectSuccessRuleOutcome. The log count is read as belonging to one run, so a
 * caller must clear the log before each transaction and let the transaction finish before it
 * checks.
 */
#pragma once
// The success rule as one table, run over the fake transport in virtual time and over real TLS
// against the local measurement server: for each answer, what a kind its start-up task makes again
// ("InitNetTransaction") and a kind held in the send queue ("IdentityLinkNetTransaction") do, where
// they differ.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/ZMJSON.hpp"
#include "platform/ZMObject.hpp"
#include "testing/ZMTestNetTransactions.hpp"
#include "tests/net/ZumbrilNetTransactionTestSupport.hpp"

enum class ZMSuccessRuleFailure { None, RefusedConnection, UntrustedCertificate, TimedOut };

struct ZMSuccessRuleOutcome {
  ZMCompletion completion;         // Successfully is "a success at the server"
  bool completeBool;
  ZMTestQueueMessage told;         // the send queue's last message
  ZMObject responseDictionary;     // the wrapped answer; nil after a transport error
};

struct ZMSuccessRuleCase {
  const char* name;
  // With a value other than None no answer of the row is served, so those rows carry status 0 and
  // an empty body as fillers.
  ZMSuccessRuleFailure failure;
  int statusCode;
  std::string body;
  const char* contentType;
  bool jsonWarning;  // "response responseData json serialization failed with an error"
  ZMSuccessRuleOutcome taskKind;
  std::optional<ZMSuccessRuleOutcome> heldKind;  // only where it differs
};

// Builds the dictionary expected when the answer is not a JSON object: [1,2] with status 200
// becomes adhocResponseDictionaryBool true, success true and responseObject [1,2]. Text that is
// not JSON goes in as a string, and for bytes that are not UTF-8 the row passes nil.
inline ZMObject successRuleAdhoc(bool success, const ZMObject& responseObject) {
  ZMDictionary dictionary{{"adhocResponseDictionaryBool", true}, {"success", success}};
  dictionary.setObject(responseObject, "responseObject");
  return ZMObject(std::move(dictionary));
}

// A JSON object of more values than an answer may hold: not JSON, so the status decides.
inline std::string successRuleOversizedAnswer() {
  // The text says success false while its row has status 200 and expects Successfully, so reading
  // the object after all would turn the verdict round and fail the row. The loop starts at 1
  // because the list already opens with one 0, which gives 100,000 numbers.
  std::string text = R"({"success":false,"list":[0)";
  for (int i = 1; i < 100'000; ++i) text += ",0";
  return text + "]}";
}

inline std::vector<ZMSuccessRuleCase> successRuleCases() {
  using C = ZMCompletion;
  using M = ZMTestQueueMessage;
  using F = ZMSuccessRuleFailure;
  // Covers both verdicts: a server that answers no has still answered, so completeBool is true and
  // the queue is told Complete.
  const auto answered = [](C completion, ZMObject responseDictionary) {
    return ZMSuccessRuleOutcome{completion, true, M::Complete, std::move(responseDictionary)};
  };
  // Used in two places: as the taskKind outcome when the connection itself fails, and as the
  // heldKind outcome for a redirect or an error status without a JSON object, where a held request
  // stays incomplete.
  const ZMSuccessRuleOutcome transportError{C::WithError, false, M::Error, ZMObject()};
  const char* json = "application/json";
  // A JSON object decides by its success value whatever the status: 500 with success true
  // succeeds, and 404 with success false is no transport error even for a held kind. Without an
  // object the status decides, so 200 and 201 succeed and 204 does not. The flag before the
  // outcomes is true where the body is not taken as JSON, the empty body included; an array or a
  // bare string gives no warning.
  return {
      {"200 success true", F::None, 200, R"({"success":true})", json, false,
       answered(C::Successfully, ZMJSON::read(R"({"success":true})")), std::nullopt},
      {"500 success true: a JSON object decides", F::None, 500, R"({"success":true})", json, false,
       answered(C::Successfully, ZMJSON::read(R"({"success":true})")), std::nullopt},
      {"200 success false", F::None, 200, R"({"success":false})", json, false,
       answered(C::Unsuccessfully, ZMJSON::read(R"({"success":false})")), std::nullopt},
      {"200 without success", F::None, 200, "{}", json, false, answered(C::Unsuccessfully, ZMObject(ZMDictionary{})),
       std::nullopt},
      {"200 success \"YES\"", F::None, 200, R"({"success":"YES"})", json, false,
       answered(C::Successfully, ZMJSON::read(R"({"success":"YES"})")), std::nullopt},
      {"200 success 2", F::None, 200, R"({"success":2})", json, false,
       answered(C::Unsuccessfully, ZMJSON::read(R"({"success":2})")), std::nullopt},
      {"201 text", F::None, 201, "created", "text/plain", true,
       answered(C::Successfully, successRuleAdhoc(true, ZMObject("created"))), std::nullopt},
      {"204 empty", F::None, 204, "", "text/plain", true, answered(C::Unsuccessfully, successRuleAdhoc(false, ZMObject(""))),
       std::nullopt},
      {"200 array", F::None, 200, "[1,2]", json, false,
       answered(C::Successfully, successRuleAdhoc(true, ZMObject(ZMArray{1, 2}))), std::nullopt},
      {"200 bare string", F::None, 200, R"("s")", json, false, answered(C::Successfully, successRuleAdhoc(true, ZMObject("s"))),
       std::nullopt},
      {"200 not UTF-8", F::None, 200, "\xFF\xFE\x01", "application/octet-stream", true,
       answered(C::Successfully, successRuleAdhoc(true, ZMObject())), std::nullopt},
      {"302 redirect", F::None, 302, "Moved", "text/plain", true,
       answered(C::Unsuccessfully, successRuleAdhoc(false, ZMObject("Moved"))), transportError},
      {"502 HTML page", F::None, 502, "<html><body>Bad Gateway</body></html>", "text/html", true,
       answered(C::Unsuccessfully, successRuleAdhoc(false, ZMObject("<html><body>Bad Gateway</body></html>"))),
       transportError},
      {"429 text", F::None, 429, "Too Many Requests", "text/plain", true,
       answered(C::Unsuccessfully, successRuleAdhoc(false, ZMObject("Too Many Requests"))), transportError},
      {"408 JSON array", F::None, 408, "[]", json, false,
       answered(C::Unsuccessfully, successRuleAdhoc(false, ZMObject(ZMArray{}))), transportError},
      // Error pages of a proxy or a gateway in front of the server, which always answers JSON.
      {"400 HTML page", F::None, 400, "<html><body>Bad Request</body></html>", "text/html", true,
       answered(C::Unsuccessfully, successRuleAdhoc(false, ZMObject("<html><body>Bad Request</body></html>"))),
       transportError},
      {"403 text", F::None, 403, "Forbidden", "text/plain", true,
       answered(C::Unsuccessfully, successRuleAdhoc(false, ZMObject("Forbidden"))), transportError},
      {"404 HTML page", F::None, 404, "<h1>Not Found</h1>", "text/html", true,
       answered(C::Unsuccessfully, successRuleAdhoc(false, ZMObject("<h1>Not Found</h1>"))), transportError},
      {"431 empty", F::None, 431, "", "text/plain", true, answered(C::Unsuccessfully, successRuleAdhoc(false, ZMObject(""))),
       transportError},
      {"404 JSON object: the object decides", F::None, 404, R"({"success":false})", json, false,
       answered(C::Unsuccessfully, ZMJSON::read(R"({"success":false})")), std::nullopt},
      {"200 success false beside a number beyond a double", F::None, 200, R"({"success":false,"x":1e999})", json, false,
       answered(C::Unsuccessfully,
                ZMObject(ZMDictionary{{"success", false}, {"x", std::numeric_limits<double>::max()}})),
       std::nullopt},
      {"200 JSON of more values than an answer holds", F::None, 200, successRuleOversizedAnswer(), json, true,
       answered(C::Successfully, successRuleAdhoc(true, ZMObject(successRuleOversizedAnswer()))), std::nullopt},
      {"refused connection", F::RefusedConnection, 0, "", json, false, transportError, std::nullopt},
      {"untrusted certificate", F::UntrustedCertificate, 0, "", json, false, transportError, std::nullopt},
      {"time-out", F::TimedOut, 0, "", json, false, transportError, std::nullopt},
  };
}

// The kinds the table runs, with their paths.
struct ZMSuccessRuleKind {
  const char* specName;
  const char* path;
  bool held;
};
inline const ZMSuccessRuleKind kZMSuccessRuleKinds[] = {
    {"InitNetTransaction", "/track/zminit", false},
    {"IdentityLinkNetTransaction", "/track/json", true},
};

// Checks what one transaction of the kind did after the answer of the case.
inline void expectSuccessRuleOutcome(const ZMSuccessRuleCase& row, const ZMSuccessRuleKind& kind,
                                     const std::shared_ptr<ZumbrilNetTransaction>& netTransaction,
                                     const ZMCompletionRecorder& completions, const ZMTestSendNetTransactionQueue& sendQueue,
                                     std::size_t jsonWarnings) {
  // For 502 with an HTML page this gives Unsuccessfully for the start-up kind and WithError for
  // the held one; for 200 both use taskKind.
  const ZMSuccessRuleOutcome& expected = kind.held && row.heldKind ? *row.heldKind : row.taskKind;
  const auto records = completions.recordsFor(netTransaction);
  // A failed ASSERT leaves only this function, and it keeps records[0] below from reading an empty
  // list; the caller's loop goes on to its next run.
  ASSERT_EQ(records.size(), 1u) << "one completion ran";
  EXPECT_EQ(records[0].completion, expected.completion);
  if (expected.completion == ZMCompletion::WithError) {
    EXPECT_TRUE(ZMURLError::fromObject(records[0].object).has_value()) << records[0].object.description();
    // A bad status reaches the held kind as an error though the exchange itself worked, so its
    // code must be BadServerResponse. For a failed connection the code is not compared here.
    if (row.failure == ZMSuccessRuleFailure::None) {
      EXPECT_EQ(ZMURLError::fromObject(records[0].object)->code(), ZMURLErrorCode::BadServerResponse);
    }
  } else {
    EXPECT_EQ(records[0].object, expected.responseDictionary) << records[0].object.description();
    EXPECT_EQ(netTransaction->serverSuccessBoolValid()->valueBool(), expected.completion == ZMCompletion::Successfully);
  }
  EXPECT_EQ(netTransaction->completeBool(), expected.completeBool);
  EXPECT_FALSE(netTransaction->startIsRunningBool());
  // The queue's records span the whole table, so they are narrowed to this transaction; a held
  // kind that met a 502 must show Append, then Error, and nothing else.
  std::vector<ZMTestQueueMessage> told;
  for (const auto& record : sendQueue.records()) {
    if (record.netTransaction == netTransaction) told.push_back(record.message);
  }
  std::vector<ZMTestQueueMessage> expectedTold;
  if (kind.held) expectedTold.push_back(ZMTestQueueMessage::Append);  // held from its post
  expectedTold.push_back(expected.told);
  EXPECT_EQ(told, expectedTold);
  EXPECT_EQ(jsonWarnings, row.jsonWarning ? 1u : 0u);
}
