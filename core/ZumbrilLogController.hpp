#pragma once
// ZumbrilLogController: the library's one logger.
//
// Every class writes its console output through the shared logger. A print formats its message
// once, lays the entry out in the multi-line or the single-line layout, writes it to the console as
// one record when the current level lets the message's level through, and then, written or not,
// posts "LogController.didPrint" synchronously on the printing thread with the entry's parts.
//
// Levels: 1 none, 2 error, 3 warn, 4 info, 5 debug, 6 trace; the current level is the most
// detailed level written. Texts that may be missing (class names, descriptions, identifiers) are
// ZMObjects: nil is distinct from the empty text and prints as "(null)".
//
// Any thread may print; the level and the layout are atomic words read once per print.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/ZMFormat.hpp"
#include "platform/ZMObject.hpp"

// The level names with which a host names a level in its parameters.
inline constexpr const char* kZMBLogLevelEnumNone = "none";
inline constexpr const char* kZMBLogLevelEnumError = "error";
inline constexpr const char* kZMBLogLevelEnumWarn = "warn";
inline constexpr const char* kZMBLogLevelEnumInfo = "info";
inline constexpr const char* kZMBLogLevelEnumDebug = "debug";
inline constexpr const char* kZMBLogLevelEnumTrace = "trace";

// Posted on the default notification centre for every print, with no object and the user info
// "logLevelEnum", "classNameString" (absent for a nil class name), "dictionary" (absent when none),
// "formattedString" and "notificationFormatString".
inline constexpr const char* kZumbrilLogControllerDidPrintNotificationName = "LogController.didPrint";

class ZumbrilLogController {
 public:
  // The one logger: created on first use (level 3, multi-line layout), never released.
  static ZumbrilLogController& shared();

  ZumbrilLogController(const ZumbrilLogController&) = delete;
  ZumbrilLogController& operator=(const ZumbrilLogController&) = delete;

  // "none" ... "trace" for 1 to 6, "undefined" for any other level.
  static std::string_view logLevelEnumNameStringFromLogLevelEnum(std::uint64_t logLevelEnum);
  // The integer itself when it lies in 1 to 6, else 0.
  static std::uint64_t logLevelEnumFromLogLevelEnumInteger(std::int64_t logLevelEnumInteger);
  static std::string_view logLevelEnumNameStringForLogLevelEnumInteger(std::int64_t logLevelEnumInteger);

  std::uint64_t logLevelEnum() const { return logLevelEnum_.load(std::memory_order_relaxed); }
  void setLogLevelEnum(std::uint64_t logLevelEnum) { logLevelEnum_.store(logLevelEnum, std::memory_order_relaxed); }
  bool logMultiLineBool() const { return logMultiLineBool_.load(std::memory_order_relaxed); }
  void setLogMultiLineBool(bool logMultiLineBool) {
    logMultiLineBool_.store(logMultiLineBool, std::memory_order_relaxed);
  }

  void configureWithLogLevelEnum(std::uint64_t logLevelEnum, bool logMultiLineBool);
  void changeLogLevelEnum(std::uint64_t logLevelEnum) { setLogLevelEnum(logLevelEnum); }

  // Whether a message of this level is written at the current level: at 2 to 5 the levels from 2
  // up to the current one, at 6 every level, at any other current level nothing.
  bool shouldLogBoolForLogLevelEnum(std::uint64_t logLevelEnum) const;
  // Whether anyone sees a message of this level: it is written, or someone observes the prints.
  bool isSeenBoolForLogLevelEnum(std::uint64_t logLevelEnum) const;

  // Prints the message made of format and arguments (ZMFormat: printf directives plus "%@").
  // classNameString may be nil or empty; dictionary may be nil.
  template <class... Arguments>
  void printWithLogLevelEnum(std::uint64_t logLevelEnum, const ZMObject& classNameString, const ZMObject& dictionary,
                             std::string_view formatString, const Arguments&... arguments) {
    printFormattedString(logLevelEnum, classNameString, dictionary, ZMFormat(formatString, arguments...));
  }

  // Level 2, message "ERROR - " and the description.
  void printErrorWithClassNameString(const ZMObject& classNameString, const ZMObject& dictionary,
                                     const ZMObject& descriptionString);
  // Level 3, message "WARNING - " and the description.
  void printWarningWithClassNameString(const ZMObject& classNameString, const ZMObject& dictionary,
                                       const ZMObject& descriptionString);
  // Level 3, no dictionary, message "WARNING " and the log site's identifier.
  void printWarningWithClassNameString(const ZMObject& classNameString, const ZMObject& uuidString);
  // The caught-exception report: level 3, message "EXCEPTION (CAUGHT) " and the log site's
  // identifier, dictionary {"exception.reasonString": what() of a std::exception, else "(nil)"}.
  // Never throws: when reporting fails, one fixed console record is written instead.
  void printWarningWithClassNameString(const ZMObject& classNameString, const ZMObject& uuidString,
                                       std::exception_ptr exception) noexcept;

 private:
  ZumbrilLogController() = default;

  // Lays out, writes and announces one entry whose message is already formatted.
  void printFormattedString(std::uint64_t logLevelEnum, const ZMObject& classNameString, const ZMObject& dictionary,
                            std::string formattedString);

  std::atomic<std::uint64_t> logLevelEnum_{3};
  std::atomic<bool> logMultiLineBool_{true};
};
