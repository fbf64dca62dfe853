#include "core/ZumbrilValidLog.hpp"

#include "core/ZumbrilLogController.hpp"

namespace ZumbrilValidLog {

const ZMObject& classNameString() {
  static const ZMObject name("Valid");
  return name;
}

void printTrace(std::string_view message, const ZMObject& dictionary) {
  // The message is fixed text: it goes through "%@" so that nothing in it is read as a directive.
  ZumbrilLogController::shared().printWithLogLevelEnum(6, classNameString(), dictionary, "%@", message);
}

bool isTraceSeen() { return ZumbrilLogController::shared().isSeenBoolForLogLevelEnum(6); }

void printCaughtException(const char* siteUUIDString, std::exception_ptr exception) noexcept {
  try {
    ZumbrilLogController::shared().printWarningWithClassNameString(classNameString(), ZMObject(siteUUIDString),
                                                                   std::move(exception));
  } catch (...) {
    // Making the identifier's text failed; the logger has nothing to report with.
  }
}

}  // namespace ZumbrilValidLog
