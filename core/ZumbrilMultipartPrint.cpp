#include "core/ZumbrilMultipartPrint.hpp"

#include "core/ZumbrilLogController.hpp"
#include "platform/ZMFormat.hpp"
#include "platform/ZMText.hpp"

std::shared_ptr<ZumbrilMultipartPrint> ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(
    std::uint64_t logLevelEnum, ZMObject titleString, ZMObject classNameString, ZMObject objectIdString) {
  auto entry = std::make_shared<ZumbrilMultipartPrint>(std::move(classNameString));
  entry->setLogLevelEnum(logLevelEnum);
  entry->setTitleString(std::move(titleString));
  entry->setObjectIdString(std::move(objectIdString));
  // Must follow the setters: start builds the title line from the title and object id, so values
  // set later do not show until the next start or reset.
  entry->start();
  return entry;
}

ZumbrilMultipartPrint::ZumbrilMultipartPrint(ZMObject classNameString)
    : classNameString_(std::move(classNameString)) {}

void ZumbrilMultipartPrint::start() {
  std::string text = titleString_.isNil() ? std::string() : ZMText::asciiUppercase(titleString_.description());
  if (!objectIdString_.isNil()) text += ZMFormat(" (%@)", objectIdString_);
  logString_ = std::move(text);
  logDictionary_.reset();
  appendCommaNextAppendBool_.store(false, std::memory_order_relaxed);
}

void ZumbrilMultipartPrint::reset() { start(); }

bool ZumbrilMultipartPrint::seenBool() const {
  return logString_ && ZumbrilLogController::shared().isSeenBoolForLogLevelEnum(logLevelEnum());
}

void ZumbrilMultipartPrint::appendWithSectionNameString(std::string sectionNameString, ZMObject detailObject,
                                                        bool /*displayAsObjectBool*/) {
  if (!logString_) return;
  if (!logDictionary_) logDictionary_.emplace();
  logDictionary_->setObject(std::move(detailObject), std::move(sectionNameString));  // nil removes
}

void ZumbrilMultipartPrint::appendWithSectionNameString(std::string sectionNameString, ZMObject detailObject) {
  appendWithSectionNameString(std::move(sectionNameString), std::move(detailObject), false);
}

void ZumbrilMultipartPrint::appendWithPlainString(const ZMObject& plainString) {
  if (!logString_ || plainString.isNil()) return;
  // The comma is written when the next line arrives, so the last line has none. Title "Session",
  // id 7 and lines "a" and "b" give "SESSION (7)", "a," and "b" on three lines; the flag starts
  // false, which keeps the comma off the title.
  if (appendCommaNextAppendBool_.load(std::memory_order_relaxed)) logString_->push_back(',');
  logString_->push_back('\n');
  logString_->append(plainString.description());
  appendCommaNextAppendBool_.store(true, std::memory_order_relaxed);
}

void ZumbrilMultipartPrint::print() {
  if (!logString_) return;
  // The text is the argument of "%@": nothing in it is read as a directive.
  ZumbrilLogController::shared().printWithLogLevelEnum(logLevelEnum(), classNameString_, logDictionary(), "%@",
                                                       *logString_);
}

void ZumbrilMultipartPrint::finish() {
  if (!logString_) return;
  print();
  // Closes the entry after printing, since print does nothing without the text. The sections stay
  // readable until start drops them.
  logString_.reset();
}
