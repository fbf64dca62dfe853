// The HTTP exchange over the fake transport in virtual time: the wire, the log entries, the host-name
// check, watch values, the notification, the elapsed time, the session slot and the exits that must
// not lose a transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <utility>

#include "core/ZMNumberAdditions.hpp"
#include "core/ZumbrilMultipartPrint.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "tests/net/ZumbrilNetTransactionTestSupport.hpp"
#include "testing/ZMTemporaryDirectory.hpp"

namespace {

using Message = ZMTestQueueMessage;

// Runs transactions through the HTTP exchange against a scripted transport and checks what went
// out, what was logged and what the queue, the delegate and the observers heard. Answers are
// queued by path and taken in order, and a request that finds none queued succeeds. The tests
// therefore queue their failures first, make a transaction, which starts it unless false is
// passed, and run the queues until idle. Answers with a delay also need the virtual clock moved on
// with advanceBy. Uuids in the log titles tell the entries of one transaction from those of
// another.
class NetTransactionExchange : public NetTransactionTest {
 protected:
  // The names come in the dictionary's own iteration order, so comparing them with a vector checks
  // the order of the sections as well as their presence.
  static std::vector<std::string> keys(const ZMObject& dictionary) {
    std::vector<std::string> names;
    for (const auto& [key, value] : dictionary.dictionaryValue()) names.push_back(key);
    return names;
  }
  // A braced list cannot stand as an operand of EXPECT_EQ. This call gives it a type, and its
  // parentheses keep the commas from splitting the macro's arguments.
  static ZMHTTPHeaders headers(std::initializer_list<std::pair<std::string, std::string>> fields) { return fields; }
};

TEST_F(NetTransactionExchange, PostsCompactJSONWithTheSessionsHeadersAndTimeOuts) {
  auto identityLink = makeIdentityLink();
  runUntilIdle();
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://measure.example.com/track/json");
  // No user agent is known yet: no "User-Agent".
  EXPECT_EQ(request.headers, headers({{"Accept", "application/json"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(request.timeoutIntervalForRequest, kZMBTimeoutTimeInterval);
  EXPECT_EQ(request.timeoutIntervalForResource, kZMBTimeoutTimeInterval);
  EXPECT_EQ(kZMBTimeoutTimeInterval, 20.0);
  const ZMObject body = identityLink->requestBodyObject();
  // The comparison is byte for byte, so key order and number format count too. The search below
  // also looks inside string values, so it holds only while no value in this body contains a
  // space.
  EXPECT_EQ(request.bodyText(), *ZMJSON::write(body, false));
  EXPECT_EQ(request.bodyText().find_first_of(" \n"), std::string::npos) << "compact";
  EXPECT_EQ(body.objectForKey("nt_id"), ZMObject(identityLink->uuidString()));
  EXPECT_EQ(body.objectForKey("data").objectForKey("email"), ZMObject("a@b.c"));
}

TEST_F(NetTransactionExchange, ARetryCarriesTheSameIdAndTheNextSessionTheUserAgentOnceKnown) {
  // Used up by the first exchange; the retry finds nothing queued and succeeds.
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost));
  auto identityLink = makeIdentityLink();
  runUntilIdle();
  // Set between the two exchanges: the headers are gathered when a session is made, so the first
  // request stays without the agent and the retry has it.
  delegate_->setUserAgentString(ZMObject("Agent/1.0 (Linux)"));
  identityLink->start();
  runUntilIdle();
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers, headers({{"Accept", "application/json"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(requests[1].headers, headers({{"Accept", "application/json"},
                                          {"User-Agent", "Agent/1.0 (Linux)"},
                                          {"Content-Type", "application/json"}}));
  // The whole body is the same, "nt_id" included: the new agent changes the headers and nothing
  // else.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(bodyObject(requests[1]).objectForKey("nt_id"), ZMObject(identityLink->uuidString()));
}

TEST_F(NetTransactionExchange, TheRequestAndResponseEntriesShowEachExchange) {
  // One answer for each request that goes out: the first start, the retry, and the later
  // transaction. The start of the completed transaction sends nothing, so the third answer is
  // still there for the last one.
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost));
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": false})"));
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": true})"));
  auto identityLink = makeIdentityLink();
  runUntilIdle();

  // The uuid in the title limits the search to this transaction, and at this point it has made one
  // exchange.
  const auto requestEntries = entries("REQUEST (" + identityLink->uuidString() + ")");
  ASSERT_EQ(requestEntries.size(), 1u);
  EXPECT_EQ(requestEntries[0].objectForKey("logLevelEnum"), ZMObject(5));
  EXPECT_EQ(requestEntries[0].objectForKey("classNameString"), ZMObject("IdentityLinkNetTransaction"));
  const ZMObject requestSections = requestEntries[0].objectForKey("dictionary");
  EXPECT_EQ(keys(requestSections), (std::vector<std::string>{"requestBodyObject", "urlRequest"}));
  EXPECT_EQ(requestSections.objectForKey("requestBodyObject"), identityLink->requestBodyObject());
  EXPECT_NE(requestSections.objectForKey("urlRequest").stringValue().find("https://measure.example.com/track/json"),
            std::string::npos);

  const std::string responseTitle = "RESPONSE (" + identityLink->uuidString() + ")";
  // No response arrived, so the sections have neither a status code nor a response dictionary,
  // just the time and the error.
  ZMObject transportError = lastSections("RESPONSE", identityLink);
  EXPECT_EQ(keys(transportError), (std::vector<std::string>{"elapsedTimeInterval", "Error"}));
  EXPECT_NE(transportError.objectForKey("Error").description().find("CannotConnectToHost"), std::string::npos);

  identityLink->start();
  runUntilIdle();
  const ZMObject failed = lastSections("RESPONSE", identityLink);
  // An answer with "success": false is still a response: it has a status and a body, and it
  // completes the transaction, unlike the transport error before it.
  EXPECT_EQ(keys(failed), (std::vector<std::string>{"elapsedTimeInterval", "httpStatusCodeInteger", "responseDictionary"}));
  EXPECT_EQ(failed.objectForKey("httpStatusCodeInteger"), ZMObject(200));
  EXPECT_EQ(entries(responseTitle).back().objectForKey("formattedString"),
            ZMObject(responseTitle + "\nTRANSACTION DID NOT SUCCEED AT THE SERVER"));

  // A completed transaction is not sent again: its start only removes it.
  identityLink->start();
  runUntilIdle();
  // Two requests are the failed connection and the refused success; a third would mean that the
  // completed transaction had gone out again.
  EXPECT_EQ(transport_->requests().size(), 2u);
  EXPECT_EQ(count("WARNING - Attempted to start a NetTransaction that was already complete"), 1u);

  auto succeeding = makeIdentityLink();
  runUntilIdle();
  // Equality with the bare title shows that a success adds no second line to it.
  EXPECT_EQ(entries("RESPONSE (" + succeeding->uuidString() + ")").back().objectForKey("formattedString"),
            ZMObject("RESPONSE (" + succeeding->uuidString() + ")"));
}

TEST_F(NetTransactionExchange, ARequestWaitingForItsRetryKeepsNoBodyInItsLogEntry) {
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost));
  auto identityLink = makeIdentityLink();
  runUntilIdle();
  ASSERT_EQ(transport_->requests().size(), 1u);
  ASSERT_FALSE(identityLink->completeBool());
  // Either state will do: the print let go altogether, or a print without the body. What must not
  // happen is that a waiting transaction holds on to its body through its log entry.
  const auto print = identityLink->requestMultipartPrint();
  EXPECT_TRUE(!print || print->logDictionary().objectForKey("requestBodyObject").isNil());
  // The retry writes its entry as the first did.
  identityLink->start();
  runUntilIdle();
  // The first exchange's entry may be among these, so the last one is taken as the retry's.
  const auto requestEntries = entries("REQUEST (" + identityLink->uuidString() + ")");
  ASSERT_FALSE(requestEntries.empty());
  EXPECT_EQ(requestEntries.back().objectForKey("dictionary").objectForKey("requestBodyObject"),
            identityLink->requestBodyObject());
}

TEST_F(NetTransactionExchange, TheHostNameMustNameAHostAndNothingMore) {
  struct Case {
    // An object and not a string, because the setting can hold anything: the table also tries nil,
    // an empty string and the number 42.
    ZMObject hostname;
    const char* url;  // nullptr: refused
  };
  // The DNS limits: 63 bytes a label, 253 a name, its port not counted.
  const std::string longestLabel(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes. One more "b" makes 254 and is refused, although its
  // last label has just 62; ":8443" brings the text to 258 and is accepted, because the port does
  // not count.
  const std::string longestName = longestLabel + "." + longestLabel + "." + longestLabel + "." + std::string(61, 'b');
  const std::string longestLabelURL = "https://" + longestLabel + ".example/track/json";
  const std::string longestNameURL = "https://" + longestName + ":8443/track/json";
  const Case cases[] = {
      {ZMObject(longestLabel + ".example"), longestLabelURL.c_str()},
      {ZMObject(longestName + ":8443"), longestNameURL.c_str()},
      {ZMObject(std::string(64, 'a') + ".example"), nullptr},
      {ZMObject(longestName + "b"), nullptr},
      {ZMObject("b." + longestName + ":8443"), nullptr},
      {ZMObject(std::string(300, 'a')), nullptr},
      {ZMObject(std::string(300, 'a') + ":443"), nullptr},
      {ZMObject(std::string(1 << 20, 'a')), nullptr},
      {ZMObject("measure.example.com"), "https://measure.example.com/track/json"},
      {ZMObject("Measure-2.Example.COM"), "https://Measure-2.Example.COM/track/json"},
      {ZMObject("localhost:8443"), "https://localhost:8443/track/json"},
      {ZMObject("127.0.0.1"), "https://127.0.0.1/track/json"},
      {ZMObject("127.0.0.1:1"), "https://127.0.0.1:1/track/json"},
      {ZMObject("[::1]"), "https://[::1]/track/json"},
      {ZMObject("[2001:db8::7]:65535"), "https://[2001:db8::7]:65535/track/json"},
      {ZMObject("1e100.example"), "https://1e100.example/track/json"},
      {ZMObject("0x1f.example.com"), "https://0x1f.example.com/track/json"},
      {ZMObject("255.255.255.255:443"), "https://255.255.255.255:443/track/json"},
      {ZMObject(), nullptr},
      {ZMObject(""), nullptr},
      {ZMObject("evil.example/steal?x="), nullptr},
      {ZMObject("evil.example?x="), nullptr},
      {ZMObject("evil.example#"), nullptr},
      {ZMObject("user:pass@evil.example"), nullptr},
      {ZMObject("evil.example\\x"), nullptr},
      {ZMObject("two words"), nullptr},
      {ZMObject("trailing.dot."), nullptr},
      {ZMObject(".leading.dot"), nullptr},
      {ZMObject("double..dot"), nullptr},
      {ZMObject("under_score.example"), nullptr},
      {ZMObject("\xC3\xBCmlaut.example"), nullptr},
      {ZMObject("host:0"), nullptr},
      {ZMObject("host:65536"), nullptr},
      {ZMObject("host:"), nullptr},
      {ZMObject("host:80x"), nullptr},
      {ZMObject("host:+80"), nullptr},
      {ZMObject("::1"), nullptr},
      {ZMObject("[::1"), nullptr},
      {ZMObject("[not-an-address]"), nullptr},
      {ZMObject("line\r\nbreak"), nullptr},
      {ZMObject(std::string("[::1\0evil]", 10)), nullptr},
      // Names that an address parser reads as another IPv4 address.
      {ZMObject("0x7f000001"), nullptr},
      {ZMObject("2130706433"), nullptr},
      {ZMObject("2130706433:443"), nullptr},
      {ZMObject("127.1"), nullptr},
      {ZMObject("0.0.1"), nullptr},
      {ZMObject("010.0.0.1"), nullptr},
      {ZMObject("127.0.0.0x1"), nullptr},
      {ZMObject("1.2.3.256"), nullptr},
      {ZMObject("1.2.3.4.5"), nullptr},
      {ZMObject("example.123"), nullptr},
      {ZMObject("example.0XFF"), nullptr},
      {ZMObject("example.0x"), nullptr},
      {ZMObject(42), nullptr},
  };
  // Not started, so nothing is sent and url() can be asked directly. One transaction serves the
  // whole table, which works because url() reads the delegate's host name at each call.
  auto identityLink = makeIdentityLink(false);
  runUntilIdle();
  for (const Case& entry : cases) {
    // The cut keeps the row of 1 << 20 bytes from filling the test output.
    SCOPED_TRACE(entry.hostname.description().substr(0, 300));
    delegate_->setHostnameString(entry.hostname);
    // Cleared for each row, so that the count of one below belongs to this name alone.
    log_.clear();
    const std::optional<ZMURL> url = identityLink->url();
    if (entry.url == nullptr) {
      EXPECT_FALSE(url.has_value());
      EXPECT_EQ(count("WARNING - URL not valid"), 1u);
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->absoluteString(), entry.url);
      // The host name must leave the rest of the URL alone: whatever it was, the path is the fixed
      // one and there is no query.
      EXPECT_EQ(url->path(), "/track/json");
      EXPECT_FALSE(url->query().has_value());
    }
  }
}

TEST_F(NetTransactionExchange, AURLThatCannotBeMadeIsNotLost) {
  delegate_->setHostnameString(ZMObject("evil.example/steal"));
  auto identityLink = makeIdentityLink();
  runUntilIdle();
  EXPECT_TRUE(transport_->requests().empty());
  // The failure passes up through three steps, the URL, the request and the task, and each of them
  // logs it once.
  EXPECT_EQ(count("WARNING - URL not valid"), 1u);
  EXPECT_EQ(count("WARNING - Failed to create urlRequest"), 1u);
  EXPECT_EQ(count("Failed to create sessionDataTask"), 1u);
  // Both flags must be down for a retry: a running transaction refuses a second start, and a
  // complete one is removed instead of sent.
  EXPECT_FALSE(identityLink->startIsRunningBool());
  EXPECT_FALSE(identityLink->completeBool());
  // The error completion, and the send queue holds it for a retry.
  const auto completions = completions_->recordsFor(identityLink);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].completion, ZMCompletion::WithError);
  // The append comes before the URL is tried, so the queue already holds the transaction when the
  // error arrives.
  EXPECT_EQ(sendQueue_->messages(), (std::vector<Message>{Message::Append, Message::Error}));
  EXPECT_TRUE(sendQueue_->holds(identityLink));

  // Once the setting is mended, the retry goes out.
  delegate_->setHostnameString(ZMObject("measure.example.com"));
  identityLink->start();
  runUntilIdle();
  EXPECT_EQ(transport_->requests().size(), 1u);
  EXPECT_FALSE(sendQueue_->holds(identityLink));
}

TEST_F(NetTransactionExchange, WatchValuesMoveOnlyOnSuccessAndAreWrittenOut) {
  ZMTemporaryDirectory directory;
  const std::string path = directory.file("standard.sqlite");
  // A store in a real file, so that the end of the test can open it with SQLite and not merely ask
  // the object that wrote it.
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::userDefaultsWithPath(path));
  auto appVersion = values_.string("Tracker.appMainBundleVersionStringValid", "100");
  // Watching takes the current value as the acknowledged one. The change to "101" below then
  // leaves a difference that a successful exchange has to settle.
  appVersion->setWatchBool(true);
  ASSERT_EQ(appVersion->watchValidValue()->valueObject(), ZMObject("100"));  // acknowledged before
  appVersion->setValueObject(ZMObject("101"));
  delegate_->registry = makeValidArrayDictionary({appVersion, values_.string("Tracker.sdkVersionStringValid", "9.9.9")});

  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": false})"));
  auto failed = make("InitialNetTransaction");
  runUntilIdle();
  // The array of values to acknowledge exists even after a failure. That it was built does not
  // mean it was applied: the watch value is still "100".
  ASSERT_NE(failed->updatedWatchedValidValueArrayDictionary(), nullptr);
  EXPECT_EQ(failed->updatedWatchedValidValueArrayDictionary()->size(), 2u);
  EXPECT_EQ(appVersion->watchValidValue()->valueObject(), ZMObject("100"));

  auto succeeded = make("InitialNetTransaction");
  runUntilIdle();
  const auto sent = succeeded->validValueArrayDictionary()->at("Tracker.appMainBundleVersionStringValid");
  EXPECT_EQ(appVersion->watchValidValue()->valueObject(), ZMObject("101"));
  // The acknowledged date is that of the value that was sent.
  EXPECT_EQ(appVersion->watchValidValue()->valueDate(), sent->valueDate());

  // The store was written out at the completion: the file already holds the new watch record.
  sqlite3* database = nullptr;
  // A second, read-only connection sees committed data alone, and it fails if the file is missing
  // instead of making an empty one.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(database, "SELECT value FROM entries WHERE key = ?1", -1, &statement, nullptr), SQLITE_OK);
  const std::string key = "test.Tracker.appMainBundleVersionStringValid.wvvd";
  sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // The length is given because a blob does not end at a zero byte, and the bytes are copied
  // because SQLite's pointer is no longer valid once the statement is finalized.
  const std::string blob(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  EXPECT_NE(blob.find("101"), std::string::npos);
  // The statement goes first: sqlite3_close refuses to close a connection that still has one open.
  sqlite3_finalize(statement);
  sqlite3_close(database);

  // A kind that does not update watch values records nothing.
  auto identityLink = makeIdentityLink();
  runUntilIdle();
  EXPECT_EQ(identityLink->updatedWatchedValidValueArrayDictionary(), nullptr);
}

TEST_F(NetTransactionExchange, OnlyAServerSuccessPostsTheNotification) {
  std::vector<ZMNotification> posted;
  auto observer = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilNetTransactionDidCompleteSuccessfullyNotificationName, nullptr,
      [&](const ZMNotification& notification) { posted.push_back(notification); });
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": false})"));
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::TimedOut));
  // Which of the two gets which answer does not matter, since neither answer is a success.
  makeIdentityLink();
  makeIdentityLink();
  runUntilIdle();
  EXPECT_TRUE(posted.empty());
  makeIdentityLink();
  runUntilIdle();
  // Removed before the assertion, which leaves the test when it fails: the observer's block refers
  // to the local vector.
  ZMNotificationCenter::defaultCenter().removeObserver(observer);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].object.get(), static_cast<void*>(delegate_.get()));
  EXPECT_EQ(posted[0].userInfo, ZMObject(ZMDictionary{{"classNameString", "IdentityLinkNetTransaction"}}));
}

// The notification names the delegate: an observer of the delegate gets it, with its details, and
// one of another object does not.
TEST_F(NetTransactionExchange, TheNotificationReachesAnObserverOfItsDelegateOnly) {
  // Does two jobs: its address is the object the second observer asks for, and its value counts
  // the calls that observer gets.
  int other = 0;
  std::vector<ZMNotification> posted;
  auto& center = ZMNotificationCenter::defaultCenter();
  auto ofDelegate = center.addObserverForName(kZumbrilNetTransactionDidCompleteSuccessfullyNotificationName,
                                              delegate_.get(),
                                              [&](const ZMNotification& notification) { posted.push_back(notification); });
  auto ofOther = center.addObserverForName(kZumbrilNetTransactionDidCompleteSuccessfullyNotificationName, &other,
                                           [&](const ZMNotification&) { ++other; });
  makeIdentityLink();
  runUntilIdle();
  center.removeObserver(ofDelegate);
  center.removeObserver(ofOther);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].userInfo, ZMObject(ZMDictionary{{"classNameString", "IdentityLinkNetTransaction"}}));
  EXPECT_EQ(other, 0);
}

TEST_F(NetTransactionExchange, TheElapsedTimeIsMeasuredRoundedInTheLogAndReportedAfterAResponse) {
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": false})").after(1.23456));
  transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::CannotConnectToHost, 2));
  auto answered = makeIdentityLink();
  runUntilIdle();
  // The request is out, but its answer lies 1.23456 s ahead in virtual time, and running until
  // idle does not move the clock that far.
  advanceBy(2);
  EXPECT_DOUBLE_EQ(answered->elapsedTimeInterval(), 1.23456);
  // The log rounds to four decimals, 1.23456 to 1.2346, while the transaction and the delegate
  // keep the full value.
  EXPECT_EQ(lastSections("RESPONSE", answered).objectForKey("elapsedTimeInterval"), ZMObject(1.2346));
  ASSERT_EQ(delegate_->elapsedTimeIntervals().size(), 1u);
  EXPECT_DOUBLE_EQ(delegate_->elapsedTimeIntervals()[0], 1.23456);
  EXPECT_FALSE(answered->requestStartDate().isNil());

  // A transport error is measured and logged, but not reported.
  auto failed = makeIdentityLink();
  runUntilIdle();
  advanceBy(3);
  // The clock moved 3 s but the failure came at 2 s: the time is fixed when the exchange ends, not
  // when it is read.
  EXPECT_DOUBLE_EQ(failed->elapsedTimeInterval(), 2);
  EXPECT_EQ(delegate_->elapsedTimeIntervals().size(), 1u);
}

TEST_F(NetTransactionExchange, ARetryBeforeTheSessionIsReleasedGetsAFreshOne) {
  // The seed varies the order in which the scheduler runs blocks that are ready together; the
  // outcome must be the same for all sixteen.
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    installScheduler(seed);
    // A new transport for each round, so the count of two requests below starts from zero.
    ZMURLTransport::setDefaultTransport(transport_ = ZMFakeTransport::make());
    transport_->enqueueAnswer("/track/json", ZMFakeAnswer::failure(ZMURLErrorCode::NetworkConnectionLost, 1));
    transport_->enqueueAnswer("/track/json", ZMFakeAnswer::json(200, R"({"success": true})").after(1));
    // The retry is started from another queue as soon as the send queue hears of the error, racing
    // the release of the first session on the transaction's queue.
    sendQueue_->onMessage = [retried = false](Message message,
                                              const std::shared_ptr<ZumbrilNetTransaction>& netTransaction) mutable {
      // For a message other than the error the flag is not touched. The first error finds it
      // false, sets it and goes on; a later one finds it true and returns, so there is one retry
      // at most.
      if (message != Message::Error || std::exchange(retried, true)) return;
      ZMQueue::global().async([netTransaction] { netTransaction->start(); });
    };
    auto identityLink = makeIdentityLink();
    runUntilIdle();
    // Weak pointers, because a strong one would keep the session alive and the check for its
    // release could never pass.
    std::weak_ptr<ZMURLSession> first = identityLink->urlSession();
    ASSERT_FALSE(first.expired());
    // At 1 s the first exchange fails and the retry starts within the same step. Its answer is due
    // at 2 s, so the second session is still in use here.
    advanceBy(1);
    std::weak_ptr<ZMURLSession> second = identityLink->urlSession();
    ASSERT_FALSE(second.expired());
    // Holds whether or not the first session is gone already: an expired pointer locks to null,
    // which also differs from the live second one.
    EXPECT_NE(second.lock(), first.lock());
    advanceBy(1);
    EXPECT_EQ(transport_->requests().size(), 2u);
    const auto completions = completions_->recordsFor(identityLink);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].completion, ZMCompletion::Successfully);
    // A retry that found the running flag still set would be turned away with this warning, and
    // the transaction would be left waiting.
    EXPECT_EQ(count("WARNING - Attempted to start a NetTransaction that was already running"), 0u);
    EXPECT_TRUE(first.expired() && second.expired()) << "both sessions released";
    sendQueue_->onMessage = nullptr;
  }
}

TEST_F(NetTransactionExchange, ABodyThatIsNotJSONIsDroppedWithAWarning) {
  auto link = values_.dictionary("Local.identityLinkDictionaryValid", ZMDictionary{{"email", "a@b.c"}});
  // The block puts a date into the server's form of the value, and JSON has no type for dates.
  link->setServerFormattedValueObjectBlock(
      [](const std::shared_ptr<ZumbrilValid>&, const ZMObject&) { return ZMObject(ZMDictionary{{"at", ZMObject::date(5)}}); });
  auto identityLink = make("IdentityLinkNetTransaction", makeValidArrayDictionary({link}));
  runUntilIdle();
  const auto warnings = entries("WARNING - requestBodyObject is not a valid JSON object");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].objectForKey("dictionary"),
            ZMObject(ZMDictionary{{"netTransactionSpecNameString", "IdentityLinkNetTransaction"},
                                  {"uuidString", ZMObject(identityLink->uuidString())}}));
  // The request entry is written even though nothing is sent, and it records which check failed.
  EXPECT_EQ(lastSections("REQUEST", identityLink).objectForKey("passesRequestBodyObjectRequiredBoolCheckBool"),
            ZMObject(false));
  EXPECT_TRUE(transport_->requests().empty());
  EXPECT_TRUE(identityLink->completeBool());
  EXPECT_EQ(completions_->recordsFor(identityLink)[0].completion, ZMCompletion::ByDropping);
  // There is no append before it: the body is checked before the send queue is given the
  // transaction. It counts as complete and not as an error, so it is not kept for a retry.
  EXPECT_EQ(sendQueue_->messages(), std::vector<Message>{Message::Complete});
}

// An observer of the log that fails when a given message is printed.
class FailingLogObserver {
 public:
  // The message is captured by value, because the block outlives the constructor's parameter.
  explicit FailingLogObserver(std::string message)
      : token_(ZMNotificationCenter::defaultCenter().addObserverForName(
            kZumbrilLogControllerDidPrintNotificationName, nullptr, [message](const ZMNotification& notification) {
              if (notification.userInfo.objectForKey("formattedString").stringValue().find(message) !=
                  std::string::npos) {
                // The exception passes through the notification center and the log into whatever
                // code was printing, which lets a test break off a completion at a chosen message.
                throw std::runtime_error("the observer failed");
              }
            })) {}
  // Without the removal the block would stay registered and go on throwing in later tests that
  // print the same message.
  ~FailingLogObserver() { ZMNotificationCenter::defaultCenter().removeObserver(token_); }

 private:
  ZMObserverToken token_;
};

TEST_F(NetTransactionExchange, ACompletionCutShortBeforeTheSendQueueHeardHoldsTheTransactionForARetry) {
  // "created" is not JSON, so the completion prints this message while reading the response,
  // before it has told the send queue anything.
  FailingLogObserver failing("response responseData json serialization failed");
  transport_->enqueueAnswer("/track/zminit", ZMFakeAnswer::status(201, "created"));
  auto init = make("InitNetTransaction");
  runUntilIdle();
  EXPECT_EQ(count("EXCEPTION (CAUGHT) 3a2885a8-092f-48dc-a97f-4ffe277f7f75"), 1u);
  EXPECT_FALSE(init->completeBool());
  EXPECT_FALSE(init->startIsRunningBool());
  // The interrupted completion is reported to the queue as an error, so the transaction is kept,
  // although the server did answer with 201.
  EXPECT_EQ(sendQueue_->messages(), std::vector<Message>{Message::Error});
  // The exception came before the completion was announced, so no record of one exists, not even
  // of an error.
  EXPECT_TRUE(completions_->recordsFor(init).empty());
}

TEST_F(NetTransactionExchange, ACompletionCutShortAfterTheSendQueueHeardStillClearsTheRunningFlag) {
  // This handler runs after the send queue has been told of the completion, so the exception comes
  // too late to change what the queue knows.
  spec("InitNetTransaction")
      .setRequestDidCompleteSuccessfullyBlock(
          [](const auto&, const auto&, const ZMObject&) { throw std::runtime_error("the handler failed"); });
  auto init = make("InitNetTransaction");
  runUntilIdle();
  EXPECT_EQ(count("EXCEPTION (CAUGHT) 3a2885a8-092f-48dc-a97f-4ffe277f7f75"), 1u);
  // Stays complete: the queue has already let it go, and the failed handler must not bring it
  // back.
  EXPECT_TRUE(init->completeBool());
  EXPECT_FALSE(init->startIsRunningBool());
  // No error follows the completion. Compare the test above, where the queue had heard nothing yet
  // and the error was the one message it got.
  EXPECT_EQ(sendQueue_->messages(), std::vector<Message>{Message::Complete});
}

}  // namespace
