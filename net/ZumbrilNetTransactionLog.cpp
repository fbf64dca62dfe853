#include "net/ZumbrilNetTransactionLog.hpp"

#include "core/ZumbrilLogController.hpp"

namespace ZumbrilNetTransactionLog {

const ZMObject& classNameString() {
  static const ZMObject name("NetTransaction");
  return name;
}

const ZMObject& queueClassNameString() {
  static const ZMObject name("NetTransactionQueue");
  return name;
}

void printWarning(std::string_view descriptionString, const ZMObject& dictionary, const ZMObject& className) {
  ZumbrilLogController::shared().printWarningWithClassNameString(className, dictionary, ZMObject(descriptionString));
}

void printSiteWarning(const char* siteUUIDString, const ZMObject& className) {
  ZumbrilLogController::shared().printWarningWithClassNameString(className, ZMObject(siteUUIDString));
}

void printLine(std::uint64_t logLevelEnum, std::string_view message, const ZMObject& dictionary,
               const ZMObject& className) {
  // The message is fixed text: it goes through "%@" so that nothing in it is read as a directive.
  ZumbrilLogController::shared().printWithLogLevelEnum(logLevelEnum, className, dictionary, "%@", message);
}

bool isSeenAtLogLevel(std::uint64_t logLevelEnum) {
  return ZumbrilLogController::shared().isSeenBoolForLogLevelEnum(logLevelEnum);
}

void printCaughtException(const char* siteUUIDString, const ZMObject& className) noexcept {
  try {
    ZumbrilLogController::shared().printWarningWithClassNameString(className, ZMObject(siteUUIDString),
                                                                   std::current_exception());
  } catch (...) {
    // Making the identifier's text failed; the logger has nothing to report with.
  }
}

}  // namespace ZumbrilNetTransactionLog
