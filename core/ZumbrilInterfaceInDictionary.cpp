#include "core/ZumbrilInterfaceInDictionary.hpp"

#include <algorithm>

#include "platform/ZMText.hpp"

ZumbrilInterfaceInDictionary::ZumbrilInterfaceInDictionary(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const Entry& entry : entries) setObject(entry.second, entry.first);
}

void ZumbrilInterfaceInDictionary::setObject(ZMObject value, ZMObject key) {
  if (key.isNil() || value.isNil()) return;
  auto found = std::find_if(entries_.begin(), entries_.end(), [&key](const Entry& entry) { return entry.first == key; });
  if (found != entries_.end()) {
    found->second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

ZMObject ZumbrilInterfaceInDictionary::objectForKey(const ZMObject& key) const {
  if (key.isNil()) return ZMObject();
  for (const Entry& entry : entries_) {
    if (entry.first == key) return entry.second;
  }
  return ZMObject();
}

ZumbrilInterfaceInDictionary ZumbrilInterfaceInDictionary::lowercaseKeyedCopy() const {
  ZumbrilInterfaceInDictionary copy;
  copy.entries_.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    copy.setObject(entry.second, entry.first.isString() ? ZMObject(ZMText::asciiLowercase(entry.first.stringValue()))
                                                        : entry.first);
  }
  return copy;
}
