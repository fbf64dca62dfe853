#include "core/ZumbrilLogController.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/ZMConsole.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "testing/ZMLogCapture.hpp"

namespace {

// U+00A0 in UTF-8. Ordinary entries end with it, while the fallback record for failed exception
// reports does not.
const std::string kNBSP = "\xC2\xA0";

ZumbrilLogController& logger() { return ZumbrilLogController::shared(); }

// Expects level 3 and the multi-line layout on an instance shared by the whole process, so it
// holds only while nothing that ran earlier has left other settings behind.
TEST(ZumbrilLogController, OneSharedInstanceStartingAtWarnInMultiLineLayout) {
  std::vector<ZumbrilLogController*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes only its own slot, so no lock
  // is needed. The slots may be read once the threads are joined.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &ZumbrilLogController::shared(); });
  }
  for (auto& thread : threads) thread.join();
  for (ZumbrilLogController* instance : seen) EXPECT_EQ(instance, &logger());
  EXPECT_EQ(logger().logLevelEnum(), 3u);
  EXPECT_TRUE(logger().logMultiLineBool());
}

// For current levels 2 to 5 a message is written when its level is at least 2 and not above the
// current one: at 4, levels 2, 3 and 4 pass. Level 6 lets everything through, even undefined
// levels such as 0 and 9. Current levels 0, 1 and 7 write nothing.
TEST(ZumbrilLogController, ShouldLogRuleOverCurrentAndMessageLevels) {
  ZMLogCapture capture;
  // Row: current level 0..7; column: message level 0..9.
  const char* const expected[] = {
      "0000000000",  // 0
      "0000000000",  // 1 none
      "0010000000",  // 2 error
      "0011000000",  // 3 warn
      "0011100000",  // 4 info
      "0011110000",  // 5 debug
      "1111111111",  // 6 trace
      "0000000000",  // 7
  };
  for (std::uint64_t current = 0; current < 8; ++current) {
    logger().changeLogLevelEnum(current);
    std::string row;
    for (std::uint64_t level = 0; level < 10; ++level) row += logger().shouldLogBoolForLogLevelEnum(level) ? '1' : '0';
    EXPECT_EQ(row, expected[current]) << "current level " << current;
  }
  // The plain setter accepts a value out of range, and the rule then blocks even errors.
  logger().setLogLevelEnum(std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(logger().shouldLogBoolForLogLevelEnum(2));
}

TEST(ZumbrilLogController, LevelNames) {
  // Compares the characters of the C strings, not their addresses.
  EXPECT_STREQ(kZMBLogLevelEnumNone, "none");
  EXPECT_STREQ(kZMBLogLevelEnumError, "error");
  EXPECT_STREQ(kZMBLogLevelEnumWarn, "warn");
  EXPECT_STREQ(kZMBLogLevelEnumInfo, "info");
  EXPECT_STREQ(kZMBLogLevelEnumDebug, "debug");
  EXPECT_STREQ(kZMBLogLevelEnumTrace, "trace");

  const std::pair<std::uint64_t, std::string_view> names[] = {
      {0, "undefined"}, {1, "none"}, {2, "error"}, {3, "warn"}, {4, "info"},
      {5, "debug"}, {6, "trace"}, {7, "undefined"}, {std::numeric_limits<std::uint64_t>::max(), "undefined"},
  };
  for (const auto& [level, name] : names) {
    EXPECT_EQ(ZumbrilLogController::logLevelEnumNameStringFromLogLevelEnum(level), name) << level;
  }

  // Integers outside 1 to 6 become level 0. The negative cases matter because a plain cast would
  // turn -1 into the largest unsigned value instead.
  const std::tuple<std::int64_t, std::uint64_t, std::string_view> integers[] = {
      {std::numeric_limits<std::int64_t>::min(), 0, "undefined"},
      {-1, 0, "undefined"}, {0, 0, "undefined"}, {1, 1, "none"}, {2, 2, "error"}, {3, 3, "warn"},
      {4, 4, "info"}, {5, 5, "debug"}, {6, 6, "trace"}, {7, 0, "undefined"},
  };
  for (const auto& [integer, level, name] : integers) {
    EXPECT_EQ(ZumbrilLogController::logLevelEnumFromLogLevelEnumInteger(integer), level) << integer;
    EXPECT_EQ(ZumbrilLogController::logLevelEnumNameStringForLogLevelEnumInteger(integer), name) << integer;
  }
}

// One print and the exact console text it must give. The class name and the dictionary may be nil,
// which is a different case from an empty string or an empty dictionary.
struct EntryCase {
  bool multiLine;
  ZMObject className;
  std::string message;
  ZMObject dictionary;
  std::string entry;
};

TEST(ZumbrilLogController, ConsoleEntriesInBothLayouts) {
  ZMLogCapture capture;
  const ZMObject dictionary(ZMDictionary{{"a", 1}, {"b", "x"}});
  // The multi-line layout starts with a newline and puts indented JSON on lines of its own, while
  // the other keeps compact JSON on the message's line. There the space before the dictionary
  // stays even when none follows, hence "hello \n". Nil and empty class names look the same, an
  // empty message drops the dash, and an empty dictionary still prints as {}.
  const EntryCase cases[] = {
      {true, "Valid", "hello", ZMObject(), "\nZUMBRIL VALID - hello\n" + kNBSP},
      {true, "Valid", "hello", dictionary, "\nZUMBRIL VALID - hello\n{\n  \"a\": 1,\n  \"b\": \"x\"\n}\n" + kNBSP},
      {false, "Valid", "hello", ZMObject(), "ZUMBRIL VALID - hello \n" + kNBSP},
      {false, "Valid", "hello", dictionary, "ZUMBRIL VALID - hello {\"a\":1,\"b\":\"x\"}\n" + kNBSP},
      {true, ZMObject(), "hello", ZMObject(), "\nZUMBRIL - hello\n" + kNBSP},
      {true, "", "hello", ZMObject(), "\nZUMBRIL - hello\n" + kNBSP},
      {false, ZMObject(), "hello", ZMObject(), "ZUMBRIL - hello \n" + kNBSP},
      {true, "NetTransaction", "", ZMObject(), "\nZUMBRIL NETTRANSACTION\n" + kNBSP},
      {false, "NetTransaction", "", ZMObject(), "ZUMBRIL NETTRANSACTION \n" + kNBSP},
      {true, ZMObject(), "", dictionary, "\nZUMBRIL\n{\n  \"a\": 1,\n  \"b\": \"x\"\n}\n" + kNBSP},
      {false, "", "", ZMObject(), "ZUMBRIL \n" + kNBSP},
      {true, "Valid", "", ZMObject(ZMDictionary{}), "\nZUMBRIL VALID\n{}\n" + kNBSP},
  };
  for (const EntryCase& c : cases) {
    // Removes the previous case's record, so that the check can demand exactly one entry.
    capture.clear();
    logger().setLogMultiLineBool(c.multiLine);
    logger().printWithLogLevelEnum(3, c.className, c.dictionary, "%@", c.message);
    EXPECT_THAT(capture.records(), ::testing::ElementsAre(c.entry));
  }
}

TEST(ZumbrilLogController, MessageIsFormattedOnceAndPlacedUnchanged) {
  ZMLogCapture capture;
  logger().setLogMultiLineBool(false);
  // The doubled percent sign becomes a single one, and %ld needs a long, hence 15L. In the prints
  // that follow, percent signs inside arguments or a ready message must come out as they went in,
  // which would fail if the finished text were formatted a second time.
  logger().printWithLogLevelEnum(2, "Task", ZMObject(), "Number %f is below %ld%%", 5.0, 15L);
  logger().printWithLogLevelEnum(2, "Task", ZMObject(), "%@ and %s", ZMObject("100% %d %@"), "%f%n");
  logger().printWarningWithClassNameString("Task", ZMObject(), ZMObject("50%s done"));
  EXPECT_THAT(capture.records(), ::testing::ElementsAre("ZUMBRIL TASK - Number 5.000000 is below 15% \n" + kNBSP,
                                                        "ZUMBRIL TASK - 100% %d %@ and %f%n \n" + kNBSP,
                                                        "ZUMBRIL TASK - WARNING - 50%s done \n" + kNBSP));
  // The announced text is the message alone, without the class name and layout that the console
  // entry adds.
  EXPECT_EQ(capture.userInfos().at(1).objectForKey("formattedString"), ZMObject("100% %d %@ and %f%n"));
}

// Unlike jsonStringWithPrettyPrintBool, which announces a warning for such a dictionary, printing
// falls back to the description silently. One record and one user info prove that no second
// message was made.
TEST(ZumbrilLogController, DictionaryThatIsNotJSONPrintsItsDescriptionWithoutWarning) {
  ZMLogCapture capture;
  const ZMObject dictionary(ZMDictionary{{"when", ZMObject::date(0.0)}});
  logger().printWithLogLevelEnum(3, "Valid", dictionary, "stored");
  EXPECT_THAT(capture.records(),
              ::testing::ElementsAre("\nZUMBRIL VALID - stored\n{\n    when = 1970-01-01 00:00:00 +0000;\n}\n" + kNBSP));
  ASSERT_EQ(capture.userInfos().size(), 1u);
  EXPECT_TRUE(ZMObject::identical(capture.userInfos()[0].objectForKey("dictionary"), dictionary));
}

TEST(ZumbrilLogController, DidPrintCarriesTheEntrysPartsWhetherWrittenOrNot) {
  ZMLogCapture capture;
  const auto printingThread = std::this_thread::get_id();
  // Starts as the id of no thread, so the later comparison also proves that the observer was
  // called. Equality with the printing thread shows that delivery happens inside the print call.
  std::thread::id deliveredOn;
  auto token = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilLogControllerDidPrintNotificationName, nullptr, [&](const ZMNotification& notification) {
        deliveredOn = std::this_thread::get_id();
        EXPECT_EQ(notification.object, nullptr);
      });
  const ZMObject dictionary(ZMDictionary{{"k", "v"}});

  // At the initial level a level-4 message is not written but still announced in full.
  logger().printWithLogLevelEnum(4, "Tracker", dictionary, "started %d", 1);
  logger().setLogMultiLineBool(false);
  logger().printWithLogLevelEnum(5, ZMObject(), ZMObject(), "quiet");
  // The observer refers to local variables, so it must be gone before they are.
  ZMNotificationCenter::defaultCenter().removeObserver(token);

  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(deliveredOn, printingThread);
  const std::vector<ZMObject> userInfos = capture.userInfos();
  ASSERT_EQ(userInfos.size(), 2u);
  const ZMObject& full = userInfos[0];
  // The format string is the laid-out entry with %@ left where the dictionary's text belongs, so a
  // receiver can fill it in itself.
  EXPECT_EQ(full, ZMObject(ZMDictionary{
                      {"logLevelEnum", 4u},
                      {"classNameString", "Tracker"},
                      {"dictionary", dictionary},
                      {"formattedString", "started 1"},
                      {"notificationFormatString", "\nZUMBRIL TRACKER - started 1\n%@\n" + kNBSP},
                  }));
  // The level must be stored as an unsigned number, and the dictionary must be the very object
  // passed in, not an equal copy.
  EXPECT_EQ(full.objectForKey("logLevelEnum").kind(), ZMObject::Kind::Unsigned);
  EXPECT_TRUE(ZMObject::identical(full.objectForKey("dictionary"), dictionary));
  // A nil class name and no dictionary leave their keys out.
  EXPECT_EQ(userInfos[1], ZMObject(ZMDictionary{
                              {"logLevelEnum", 5u},
                              {"formattedString", "quiet"},
                              {"notificationFormatString", "ZUMBRIL - quiet %@\n" + kNBSP},
                          }));
}

TEST(ZumbrilLogController, EmptyClassNameIsKeptInTheUserInfo) {
  ZMLogCapture capture;
  logger().printWithLogLevelEnum(3, "", ZMObject(), "");
  ASSERT_EQ(capture.userInfos().size(), 1u);
  EXPECT_EQ(capture.userInfos()[0].objectForKey("classNameString"), ZMObject(""));
  // Without a dictionary the multi-line format has no newline after %@. Filled with nothing it
  // gives "\nZUMBRIL\n" and the no-break space, without a blank line.
  EXPECT_EQ(capture.userInfos()[0].objectForKey("notificationFormatString"), ZMObject("\nZUMBRIL\n%@" + kNBSP));
}

TEST(ZumbrilLogController, WrappersLevelsAndMessages) {
  ZMLogCapture capture;
  logger().configureWithLogLevelEnum(6, false);
  const ZMObject dictionary(ZMDictionary{{"k", "v"}});
  logger().printErrorWithClassNameString("Valid", dictionary, "failed");
  logger().printWarningWithClassNameString("Valid", ZMObject(), "odd");
  logger().printWarningWithClassNameString("Valid", "4f1c1f5e-34a3-4c4e-9d55-8f0d7a3b2c11");
  logger().printWarningWithClassNameString("Valid", ZMObject(), ZMObject());
  logger().printWarningWithClassNameString("Valid", ZMObject());
  EXPECT_THAT(capture.records(), ::testing::ElementsAre(
                                     "ZUMBRIL VALID - ERROR - failed {\"k\":\"v\"}\n" + kNBSP,
                                     "ZUMBRIL VALID - WARNING - odd \n" + kNBSP,
                                     "ZUMBRIL VALID - WARNING 4f1c1f5e-34a3-4c4e-9d55-8f0d7a3b2c11 \n" + kNBSP,
                                     "ZUMBRIL VALID - WARNING - (null) \n" + kNBSP,
                                     "ZUMBRIL VALID - WARNING (null) \n" + kNBSP));
  std::vector<std::uint64_t> levels;
  for (const ZMObject& userInfo : capture.userInfos()) levels.push_back(userInfo.objectForKey("logLevelEnum").unsignedValue());
  EXPECT_EQ(levels, (std::vector<std::uint64_t>{2, 3, 3, 3, 3}));
  EXPECT_EQ(capture.recordLevels(), levels);  // the console's sink is given each record's level
}

// A host routing the records by level: each record the logger writes comes with its message's
// level, the trace level's 0 and 9 included.
TEST(ZumbrilLogController, TheConsolesSinkIsGivenEachRecordsLevel) {
  ZMLogCapture capture;
  logger().configureWithLogLevelEnum(6, false);
  for (const std::uint64_t level : {0, 2, 3, 4, 5, 6, 9}) {
    logger().printWithLogLevelEnum(level, "Valid", ZMObject(), "at %@", ZMObject(static_cast<std::int64_t>(level)));
  }
  logger().configureWithLogLevelEnum(3, false);
  logger().printWithLogLevelEnum(4, "Valid", ZMObject(), "not written");
  logger().printErrorWithClassNameString("Valid", ZMObject(), "written");
  EXPECT_EQ(capture.recordLevels(), (std::vector<std::uint64_t>{0, 2, 3, 4, 5, 6, 9, 2}));
  ASSERT_EQ(capture.records().size(), 8u);
  EXPECT_EQ(capture.records()[3], "ZUMBRIL VALID - at 4 \n" + kNBSP);
}

TEST(ZumbrilLogController, LevelAndLayoutTakeEffectForTheNextPrint) {
  ZMLogCapture capture;
  // Level 2 holds back the first warning and level 1 the error, so only the last warning is
  // written, in the layout set just before it. All three are announced.
  logger().configureWithLogLevelEnum(2, true);
  logger().printWarningWithClassNameString("Valid", "site");
  logger().changeLogLevelEnum(1);
  logger().printErrorWithClassNameString("Valid", ZMObject(), "quiet");
  logger().configureWithLogLevelEnum(3, false);
  logger().printWarningWithClassNameString("Valid", "site");
  EXPECT_THAT(capture.records(), ::testing::ElementsAre("ZUMBRIL VALID - WARNING site \n" + kNBSP));
  EXPECT_EQ(capture.userInfos().size(), 3u);
}

// --- caught-exception report

const char* const kSite = "0b3c5e1d-7a0f-4d52-a3b4-5f6e7d8c9a01";

TEST(ZumbrilLogController, CaughtExceptionReport) {
  ZMLogCapture capture;
  // Takes an exception_ptr, so the test can pass exceptions without throwing them. A null pointer
  // is a valid argument.
  const auto report = [](std::exception_ptr exception) {
    logger().printWarningWithClassNameString("Tracker", kSite, exception);
  };
  report(std::make_exception_ptr(std::runtime_error("disk full")));
  report(std::make_exception_ptr(42));
  report(nullptr);
  const std::string head = std::string("\nZUMBRIL TRACKER - EXCEPTION (CAUGHT) ") + kSite + "\n";
  // The reason comes from what() for a standard exception. The thrown int has no such text and the
  // null pointer has no exception, so both give the placeholder "(nil)".
  EXPECT_THAT(capture.records(),
              ::testing::ElementsAre(head + "{\n  \"exception.reasonString\": \"disk full\"\n}\n" + kNBSP,
                                     head + "{\n  \"exception.reasonString\": \"(nil)\"\n}\n" + kNBSP,
                                     head + "{\n  \"exception.reasonString\": \"(nil)\"\n}\n" + kNBSP));
  ASSERT_EQ(capture.userInfos().size(), 3u);
  EXPECT_EQ(capture.userInfos()[0].objectForKey("logLevelEnum"), ZMObject(3u));
  EXPECT_EQ(capture.userInfos()[0].objectForKey("formattedString"), ZMObject(std::string("EXCEPTION (CAUGHT) ") + kSite));
}

// The identifier is matched by its form only, in groups of 8, 4, 4, 4 and 12 hex digits.
// MatchesRegex must match the whole record, so the fallback has no ZUMBRIL prefix, no line breaks
// and no no-break space.
const char* const kFallbackPattern = "TRACKER EXCEPTION \\(CAUGHT\\) - [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

TEST(ZumbrilLogController, ReportThatThrowsFallsBackToOneFixedRecordWhateverTheLevel) {
  ZMLogCapture capture;
  // At level 1 the ordinary report is not written, so the single record found later can only be
  // the fallback.
  logger().changeLogLevelEnum(1);
  int observerCalls = 0;
  // The report announces its entry even at this level, and the exception thrown here then
  // interrupts it. The capture was created earlier and still receives that one announcement.
  auto token = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilLogControllerDidPrintNotificationName, nullptr, [&](const ZMNotification&) {
        ++observerCalls;
        throw std::runtime_error("observer failed");
      });
  EXPECT_NO_THROW(logger().printWarningWithClassNameString("Tracker", kSite, std::make_exception_ptr(std::logic_error("x"))));
  ZMNotificationCenter::defaultCenter().removeObserver(token);

  const std::vector<std::string> records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], ::testing::MatchesRegex(kFallbackPattern));
  EXPECT_EQ(observerCalls, 1);  // the fallback record posts nothing
  EXPECT_EQ(capture.userInfos().size(), 1u);
}

TEST(ZumbrilLogController, ReportWhoseConsoleFailsFallsBackAndNeverThrows) {
  std::vector<std::string> records;
  int failuresLeft = 1;
  // Takes the place of a capture, because the sink itself has to fail. With failuresLeft at 1 the
  // first write throws and the second, the fallback, is kept. The current level must let warnings
  // through, or the ordinary report would never reach the sink.
  ZMConsole::setSink([&](std::string_view record) {
    if (failuresLeft-- > 0) throw std::runtime_error("console failed");
    records.emplace_back(record);
  });
  EXPECT_NO_THROW(logger().printWarningWithClassNameString("Tracker", kSite, std::exception_ptr()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], ::testing::MatchesRegex(kFallbackPattern));

  failuresLeft = 2;  // the fallback record fails too: still nothing reaches the caller
  EXPECT_NO_THROW(logger().printWarningWithClassNameString("Tracker", kSite, std::exception_ptr()));
  // Puts the default sink back before the local variables that the lambda refers to go out of
  // scope. The count stays at 1, as both writes of the second report failed.
  ZMConsole::setSink(nullptr);
  EXPECT_EQ(records.size(), 1u);
}

}  // namespace
