#pragma once
// ZumbrilMultipartPrint: one log entry gathered from several places, then printed at once.
//
// An open entry holds a title line (the title in capitals, then " (<object id>)" when an object id
// is set), plain lines, and named sections (name to detail object) that print as the entry's
// dictionary. print hands the entry to the logger as one print at the entry's level and keeps it
// open; finish prints and closes it. A closed entry accepts nothing and prints nothing.
//
// An entry has no lock: its owner uses it from one thread at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ZMObject.hpp"

class ZumbrilMultipartPrint {
 public:
  // An open entry with the given level, title, class name and object id (which may be nil).
  static std::shared_ptr<ZumbrilMultipartPrint> multipartPrintWithLogLevelEnum(std::uint64_t logLevelEnum,
                                                                                ZMObject titleString,
                                                                                ZMObject classNameString,
                                                                                ZMObject objectIdString);

  // A closed entry at level 0 with no title and no object id.
  explicit ZumbrilMultipartPrint(ZMObject classNameString);

  ZumbrilMultipartPrint(const ZumbrilMultipartPrint&) = delete;
  ZumbrilMultipartPrint& operator=(const ZumbrilMultipartPrint&) = delete;

  std::uint64_t logLevelEnum() const { return logLevelEnum_.load(std::memory_order_relaxed); }
  void setLogLevelEnum(std::uint64_t logLevelEnum) { logLevelEnum_.store(logLevelEnum, std::memory_order_relaxed); }
  // The title, shown in capitals; a nil title shows as no text.
  const ZMObject& titleString() const { return titleString_; }
  void setTitleString(ZMObject titleString) { titleString_ = std::move(titleString); }
  const ZMObject& classNameString() const { return classNameString_; }
  void setClassNameString(ZMObject classNameString) { classNameString_ = std::move(classNameString); }
  const ZMObject& objectIdString() const { return objectIdString_; }
  void setObjectIdString(ZMObject objectIdString) { objectIdString_ = std::move(objectIdString); }

  // True while the entry is open and its print would be seen (written at the current log level,
  // or observed): only then is what is appended worth making.
  bool seenBool() const;
  // The open entry's text (title line and plain lines); nil while the entry is closed.
  ZMObject logString() const { return logString_ ? ZMObject(*logString_) : ZMObject(); }
  // The sections; nil until the first section of the open entry.
  ZMObject logDictionary() const { return logDictionary_ ? ZMObject(*logDictionary_) : ZMObject(); }
  bool appendCommaNextAppendBool() const { return appendCommaNextAppendBool_.load(std::memory_order_relaxed); }

  // Opens the entry afresh: title line only, no sections, no plain lines.
  void start();
  // Clears text, sections and plain lines and opens the entry again with its title and object id.
  void reset();

  // While open: the section of that name becomes the detail, replacing an earlier one; a nil detail
  // removes it. displayAsObjectBool changes nothing.
  void appendWithSectionNameString(std::string sectionNameString, ZMObject detailObject, bool displayAsObjectBool);
  void appendWithSectionNameString(std::string sectionNameString, ZMObject detailObject);
  // While open: adds a line; the line before it gets a trailing comma. A nil line is ignored.
  void appendWithPlainString(const ZMObject& plainString);

  // While open: prints the entry and keeps it open.
  void print();
  // While open: prints the entry and closes it.
  void finish();

 private:
  std::atomic<std::uint64_t> logLevelEnum_{0};
  ZMObject titleString_;
  ZMObject classNameString_;
  ZMObject objectIdString_;
  std::optional<std::string> logString_;
  std::optional<ZMDictionary> logDictionary_;
  std::atomic<bool> appendCommaNextAppendBool_{false};
};
