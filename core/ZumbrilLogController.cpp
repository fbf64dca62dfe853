#include "core/ZumbrilLogController.hpp"

#include "core/ZMDictionaryAdditions.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMText.hpp"

namespace {

constexpr std::string_view kTag = "ZUMBRIL";
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kNewlineNoBreakSpace = "\n\xC2\xA0";
// Identifies this logger's own fallback record, written when a caught-exception report fails.
constexpr std::string_view kReportFailedSiteUUID = "716077f6-5b16-4821-a8fe-0c23b149ca4a";

// Where the dictionary goes in an entry: its JSON text (pretty in multi-line layout) when it is a
// valid JSON object, else its description.
std::string dictionaryText(const ZMObject& dictionary, bool multiLine) {
  if (dictionary.isNil()) return {};
  if (ZMJSON::isValidJSONObject(dictionary)) {
    if (auto json = jsonStringWithPrettyPrintBool(dictionary, multiLine)) return std::move(*json);
  }
  return dictionary.description();
}

}  // namespace

ZumbrilLogController& ZumbrilLogController::shared() {
  // A function-local static is initialised once, safely against concurrent first calls; the
  // logger is never destroyed so that printing during static destruction stays safe.
  static ZumbrilLogController* logger = new ZumbrilLogController();
  return *logger;
}

std::string_view ZumbrilLogController::logLevelEnumNameStringFromLogLevelEnum(std::uint64_t logLevelEnum) {
  switch (logLevelEnum) {
    case 1: return kZMBLogLevelEnumNone;
    case 2: return kZMBLogLevelEnumError;
    case 3: return kZMBLogLevelEnumWarn;
    case 4: return kZMBLogLevelEnumInfo;
    case 5: return kZMBLogLevelEnumDebug;
    case 6: return kZMBLogLevelEnumTrace;
    default: return "undefined";
  }
}

std::uint64_t ZumbrilLogController::logLevelEnumFromLogLevelEnumInteger(std::int64_t logLevelEnumInteger) {
  return logLevelEnumInteger >= 1 && logLevelEnumInteger <= 6 ? static_cast<std::uint64_t>(logLevelEnumInteger) : 0;
}

std::string_view ZumbrilLogController::logLevelEnumNameStringForLogLevelEnumInteger(std::int64_t logLevelEnumInteger) {
  return logLevelEnumNameStringFromLogLevelEnum(logLevelEnumFromLogLevelEnumInteger(logLevelEnumInteger));
}

void ZumbrilLogController::configureWithLogLevelEnum(std::uint64_t logLevelEnum, bool logMultiLineBool) {
  setLogLevelEnum(logLevelEnum);
  setLogMultiLineBool(logMultiLineBool);
}

bool ZumbrilLogController::shouldLogBoolForLogLevelEnum(std::uint64_t logLevelEnum) const {
  const std::uint64_t current = this->logLevelEnum();
  if (current == 6) return true;
  if (current < 2 || current > 6) return false;
  return logLevelEnum >= 2 && logLevelEnum <= current;
}

bool ZumbrilLogController::isSeenBoolForLogLevelEnum(std::uint64_t logLevelEnum) const {
  return shouldLogBoolForLogLevelEnum(logLevelEnum) ||
         ZMNotificationCenter::defaultCenter().hasObserversForName(kZumbrilLogControllerDidPrintNotificationName);
}

void ZumbrilLogController::printFormattedString(std::uint64_t logLevelEnum, const ZMObject& classNameString,
                                                const ZMObject& dictionary, std::string formattedString) {
  const bool written = shouldLogBoolForLogLevelEnum(logLevelEnum);
  ZMNotificationCenter& center = ZMNotificationCenter::defaultCenter();
  const bool announced = center.hasObserversForName(kZumbrilLogControllerDidPrintNotificationName);
  if (!written && !announced) return;  // nobody would see the entry: skip laying it out

  const bool multiLine = logMultiLineBool();
  const std::string_view lead = multiLine ? "\n" : "";
  const std::string_view gap = multiLine ? "\n" : " ";
  const std::string_view trailer = multiLine && dictionary.isNil() ? kNoBreakSpace : kNewlineNoBreakSpace;

  // Tag, upper-cased class name and message: the part of the entry before the gap.
  std::string head(lead);
  head += kTag;
  const std::string className = classNameString.isNil() ? std::string() : classNameString.description();
  if (!className.empty()) {
    head += ' ';
    head += ZMText::asciiUppercase(className);
  }
  if (!formattedString.empty()) {
    head += " - ";
    head += formattedString;
  }
  head += gap;

  if (written) {
    // The message is placed as it stands: nothing in it is read as a directive.
    std::string entry = head;
    entry += dictionaryText(dictionary, multiLine);
    entry += trailer;
    ZMConsole::write(logLevelEnum, entry);
  }
  if (!announced) return;

  ZMDictionary userInfo;
  userInfo.reserve(5);
  userInfo.setObject(ZMObject(logLevelEnum), "logLevelEnum");
  userInfo.setObject(classNameString, "classNameString");  // a nil class name leaves the key out
  userInfo.setObject(dictionary, "dictionary");
  userInfo.setObject(ZMObject(std::move(formattedString)), "formattedString");
  std::string layout = std::move(head);
  layout += "%@";
  layout += trailer;
  userInfo.setObject(ZMObject(std::move(layout)), "notificationFormatString");
  center.postNotificationName(kZumbrilLogControllerDidPrintNotificationName, nullptr, ZMObject(std::move(userInfo)));
}

void ZumbrilLogController::printErrorWithClassNameString(const ZMObject& classNameString, const ZMObject& dictionary,
                                                         const ZMObject& descriptionString) {
  printWithLogLevelEnum(2, classNameString, dictionary, "ERROR - %@", descriptionString);
}

void ZumbrilLogController::printWarningWithClassNameString(const ZMObject& classNameString,
                                                           const ZMObject& dictionary,
                                                           const ZMObject& descriptionString) {
  printWithLogLevelEnum(3, classNameString, dictionary, "WARNING - %@", descriptionString);
}

void ZumbrilLogController::printWarningWithClassNameString(const ZMObject& classNameString,
                                                           const ZMObject& uuidString) {
  printWithLogLevelEnum(3, classNameString, ZMObject(), "WARNING %@", uuidString);
}

void ZumbrilLogController::printWarningWithClassNameString(const ZMObject& classNameString,
                                                           const ZMObject& uuidString,
                                                           std::exception_ptr exception) noexcept {
  try {
    ZMObject reasonString;
    if (exception) {
      try {
        std::rethrow_exception(exception);
      } catch (const std::exception& caught) {
        reasonString = ZMObject(caught.what());
      } catch (...) {
        // Not a std::exception: it carries no reason text.
      }
    }
    const ZMObject dictionary(ZMDictionary{{"exception.reasonString", dictionaryValueWithObject(reasonString)}});
    printWithLogLevelEnum(3, classNameString, dictionary, "EXCEPTION (CAUGHT) %@", uuidString);
  } catch (...) {
    try {
      std::string record = "TRACKER EXCEPTION (CAUGHT) - ";
      record += kReportFailedSiteUUID;
      ZMConsole::write(record);
    } catch (...) {
      // The console itself failed; there is nowhere left to report to.
    }
  }
}
