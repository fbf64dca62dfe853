/*
 * Turns a dictionary into JSON text only after a validity check, so the writer never gets one that
 * failed it, and puts a placeholder text in the place of nil.
 */
#include "core/ZMDictionaryAdditions.hpp"

#include "core/ZumbrilLogController.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMFormat.hpp"
#include "platform/ZMJSON.hpp"

std::optional<std::string> jsonStringWithPrettyPrintBool(const ZMObject& dictionary, bool prettyPrintBool) {
  if (dictionary.isNil()) return std::nullopt;
  if (ZMJSON::isValidJSONObject(dictionary)) return ZMJSON::write(dictionary, prettyPrintBool);
  ZumbrilLogController& logger = ZumbrilLogController::shared();
  logger.printWarningWithClassNameString("NSDictionary", ZMObject(),
                                         "Unable to return JSON string because dictionary is not valid JSON");
  // The description is built only when level 3 is logged, so a large dictionary costs no
  // formatting otherwise.
  if (logger.shouldLogBoolForLogLevelEnum(3)) ZMConsole::write(ZMFormat("Non-JSON Dictionary: %@", dictionary));
  return std::nullopt;
}

ZMObject dictionaryValueWithObject(const ZMObject& object) { return object.isNil() ? ZMObject("(nil)") : object; }
