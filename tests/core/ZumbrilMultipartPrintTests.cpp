/*
 * Drives log entries from creation to closing and compares the text they build with the text that
 * reaches the log. An entry is open while it has a log string: lines and sections are added to it,
 * print() emits it and leaves it open, finish() emits and closes it, and reset() or start() opens
 * it again. Output is read back through ZMLogCapture, whose userInfos() tell of announced prints
 * and whose records() hold the written ones. The level and the layout belong to the shared
 * ZumbrilLogController, not to the entry.
 */
#include "core/ZumbrilMultipartPrint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ZumbrilLogController.hpp"
#include "testing/ZMLogCapture.hpp"

namespace {

using ::testing::ElementsAre;

// A no-break space in UTF-8, two bytes; the records expected below end with it, after a line feed.
const std::string kNBSP = "\xC2\xA0";

TEST(ZumbrilMultipartPrint, TitleLineWithAndWithoutObjectId) {
  auto withId = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, "Request", "NetTransaction", "1a2b-3c");
  EXPECT_EQ(withId->logString(), ZMObject("REQUEST (1a2b-3c)"));
  EXPECT_EQ(withId->logLevelEnum(), 5u);
  EXPECT_EQ(withId->classNameString(), ZMObject("NetTransaction"));
  EXPECT_TRUE(withId->logDictionary().isNil());
  EXPECT_FALSE(withId->appendCommaNextAppendBool());

  auto withoutId = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, "ReSPonse", "NetTransaction", ZMObject());
  EXPECT_EQ(withoutId->logString(), ZMObject("RESPONSE"));

  // A nil title gives empty text but the space before the id stays, so the line begins with a
  // blank.
  auto untitled = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, ZMObject(), "Tracker", "id");
  EXPECT_EQ(untitled->logString(), ZMObject(" (id)"));
}

TEST(ZumbrilMultipartPrint, PlainLinesEndWithACommaButTheLast) {
  auto entry = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, "T", "Tracker", ZMObject());
  entry->appendWithPlainString("a");
  entry->appendWithPlainString(ZMObject());  // ignored
  entry->appendWithPlainString("b");
  entry->appendWithPlainString("c");
  // The comma is put in when the next line arrives: "b" turns "a" into "a,", and the nil between
  // them adds neither a line nor a second comma. The first line after the title gets none, which
  // is what the flag checked next keeps track of.
  EXPECT_EQ(entry->logString(), ZMObject("T\na,\nb,\nc"));
  EXPECT_TRUE(entry->appendCommaNextAppendBool());
}

TEST(ZumbrilMultipartPrint, SectionsAreReplacedAndRemovedByName) {
  auto entry = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, "T", "Tracker", ZMObject());
  entry->appendWithSectionNameString("requestBodyObject", ZMObject(1));
  entry->appendWithSectionNameString("Error", "timed out", true);
  entry->appendWithSectionNameString("requestBodyObject", ZMObject(2));
  EXPECT_EQ(entry->logDictionary(), ZMObject(ZMDictionary{{"requestBodyObject", 2}, {"Error", "timed out"}}));
  // Nil takes the section out of the dictionary, whereas nil as a plain line is ignored.
  entry->appendWithSectionNameString("Error", ZMObject());
  EXPECT_EQ(entry->logDictionary(), ZMObject(ZMDictionary{{"requestBodyObject", 2}}));
}

// What an entry would show is worth making only while someone would see its print.
TEST(ZumbrilMultipartPrint, IsSeenWhileOpenAndWrittenAtTheLevelOrObserved) {
  ZumbrilLogController& logger = ZumbrilLogController::shared();
  // The level is shared by the whole process, so it is kept here and put back at the end. Failed
  // EXPECT checks do not leave the body, so the restore is still reached.
  const std::uint64_t savedLevel = logger.logLevelEnum();
  auto entry = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, "Request", "NetTransaction", "id-1");
  logger.setLogLevelEnum(3);
  EXPECT_FALSE(entry->seenBool());
  logger.setLogLevelEnum(5);
  EXPECT_TRUE(entry->seenBool());
  logger.setLogLevelEnum(3);
  {
    // The observer alone makes the level 5 entry seen at logger level 3. Closing the entry ends
    // that while the capture is still there.
    ZMLogCapture capture;  // observes the prints
    EXPECT_TRUE(entry->seenBool());
    entry->finish();
    EXPECT_FALSE(entry->seenBool());
  }
  logger.setLogLevelEnum(savedLevel);
}

TEST(ZumbrilMultipartPrint, PrintKeepsTheEntryOpenAndFinishClosesIt) {
  ZMLogCapture capture;
  auto entry = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(3, "Request", "NetTransaction", "id-1");
  entry->appendWithPlainString("url: https://example.invalid/100%25");
  // Text that looks like format specifiers must come out as given, so an entry's text may not be
  // used as a format string on its way to the log.
  entry->appendWithPlainString("%d %@ %s");
  entry->appendWithSectionNameString("requestBodyObject", ZMObject(ZMDictionary{{"n", 1}}));
  entry->print();
  entry->appendWithPlainString("more");
  entry->finish();
  entry->finish();  // closed: prints nothing
  entry->print();
  entry->appendWithPlainString("ignored");
  entry->appendWithSectionNameString("ignored", ZMObject(1));

  const std::string head = "\nZUMBRIL NETTRANSACTION - REQUEST (id-1)\nurl: https://example.invalid/100%25,\n%d %@ %s";
  const std::string body = "\n{\n  \"requestBodyObject\": {\n    \"n\": 1\n  }\n}\n" + kNBSP;
  // The second record repeats the lines of the first and adds ",\nmore" before the sections,
  // because print() clears nothing.
  EXPECT_THAT(capture.records(), ElementsAre(head + body, head + ",\nmore" + body));
  EXPECT_EQ(capture.userInfos().size(), 2u);
  EXPECT_TRUE(entry->logString().isNil());
  // The sections stay until the entry is opened again.
  EXPECT_EQ(entry->logDictionary(), ZMObject(ZMDictionary{{"requestBodyObject", ZMDictionary{{"n", 1}}}}));
}

TEST(ZumbrilMultipartPrint, SectionsThatAreNotJSONPrintAsTheDescriptionInSingleLineLayout) {
  ZMLogCapture capture;
  ZumbrilLogController::shared().setLogMultiLineBool(false);
  auto entry = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(3, "Response", "NetTransaction", ZMObject());
  entry->appendWithSectionNameString("responseDictionary", ZMObject(ZMDictionary{{"ok", true}}));
  entry->finish();
  entry = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(3, "Response", "NetTransaction", ZMObject());
  // A date has no JSON form, so the sections fall back to their description, which keeps its line
  // breaks in this layout too.
  entry->appendWithSectionNameString("date", ZMObject::date(0.0));
  entry->finish();
  EXPECT_THAT(capture.records(),
              ElementsAre("ZUMBRIL NETTRANSACTION - RESPONSE {\"responseDictionary\":{\"ok\":true}}\n" + kNBSP,
                          "ZUMBRIL NETTRANSACTION - RESPONSE {\n    date = 1970-01-01 00:00:00 +0000;\n}\n" + kNBSP));
}

TEST(ZumbrilMultipartPrint, ResetReopensWithTitleAndIdButNoSectionsOrLines) {
  auto entry = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, "Request", "NetTransaction", "id-1");
  entry->appendWithPlainString("a");
  entry->appendWithSectionNameString("s", ZMObject(1));
  entry->finish();
  // Closing left the log string nil; reset() builds the title line again and clears the comma
  // flag, so "b" follows the title without a comma.
  entry->reset();
  EXPECT_EQ(entry->logString(), ZMObject("REQUEST (id-1)"));
  EXPECT_TRUE(entry->logDictionary().isNil());
  EXPECT_FALSE(entry->appendCommaNextAppendBool());
  entry->appendWithPlainString("b");
  EXPECT_EQ(entry->logString(), ZMObject("REQUEST (id-1)\nb"));
}

TEST(ZumbrilMultipartPrint, PlainEntryIsClosedAtLevelZeroAndWrittenOnlyAtTraceOnceOpened) {
  ZMLogCapture capture;
  ZumbrilMultipartPrint entry("Search");
  EXPECT_EQ(entry.logLevelEnum(), 0u);
  EXPECT_TRUE(entry.titleString().isNil());
  EXPECT_TRUE(entry.objectIdString().isNil());
  EXPECT_TRUE(entry.logString().isNil());
  entry.appendWithPlainString("before start");
  entry.finish();
  EXPECT_TRUE(capture.userInfos().empty());

  // Set before start(), which builds the title line from it.
  entry.setTitleString("Result");
  entry.start();
  entry.print();  // level 0 at warn: announced, not written
  ZumbrilLogController::shared().changeLogLevelEnum(6);
  entry.finish();
  EXPECT_THAT(capture.records(), ElementsAre("\nZUMBRIL SEARCH - RESULT\n" + kNBSP));
  EXPECT_EQ(capture.userInfos().size(), 2u);
}

}  // namespace
