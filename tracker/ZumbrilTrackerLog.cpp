#include "tracker/ZumbrilTrackerLog.hpp"

#include <exception>
#include <string>

#include "core/ZumbrilLogController.hpp"

namespace ZumbrilTrackerLog {

const ZMObject& classNameString() {
  // Allocated once and not freed, so the reference stays valid even for log calls made while
  // static objects are being destroyed at exit.
  static const ZMObject* const name = new ZMObject("Tracker");
  return *name;
}

void printError(std::string_view descriptionString, const ZMObject& dictionary) {
  ZumbrilLogController::shared().printErrorWithClassNameString(classNameString(), dictionary,
                                                               ZMObject(descriptionString));
}

void printWarning(std::string_view descriptionString, const ZMObject& dictionary, const ZMObject& className) {
  ZumbrilLogController::shared().printWarningWithClassNameString(className, dictionary, ZMObject(descriptionString));
}

void printGuardWarning() {
  printWarning("A public method was called before the designated initializer was used.  Request dropped.");
}

void printSiteWarning(const char* siteUUIDString) {
  ZumbrilLogController::shared().printWarningWithClassNameString(classNameString(), ZMObject(siteUUIDString));
}

bool isSeenAtLogLevel(std::uint64_t logLevelEnum) {
  return ZumbrilLogController::shared().isSeenBoolForLogLevelEnum(logLevelEnum);
}

void printLine(std::uint64_t logLevelEnum, std::string_view message, const ZMObject& dictionary) {
  // An entry nobody would see is not laid out: the tracker prints a line for every event it sends.
  if (!isSeenAtLogLevel(logLevelEnum)) return;
  // The message is a finished text: "%@" prints it unchanged, whatever it holds.
  ZumbrilLogController::shared().printWithLogLevelEnum(logLevelEnum, classNameString(), dictionary, "%@",
                                                       ZMObject(message));
}

// Has to be called from inside a catch handler, as runGuarded does: elsewhere
// std::current_exception() is null and there is nothing to report.
void printCaughtException(const char* siteUUIDString, const ZMObject& className) noexcept {
  ZumbrilLogController::shared().printWarningWithClassNameString(className, ZMObject(siteUUIDString),
                                                                 std::current_exception());
}

}  // namespace ZumbrilTrackerLog
