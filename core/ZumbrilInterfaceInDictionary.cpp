/*
 * Keeps an input-to-value table as an ordered list of pairs that copies share until one is
 * changed. Writes go through mutableEntries, which separates a shared list first; reads scan the
 * list from the front and create nothing when the table is empty.
 */
#include "core/ZumbrilInterfaceInDictionary.hpp"

#include <algorithm>

#include "platform/ZMText.hpp"

namespace {

bool hasUppercaseASCII(const ZMObject& key) {
  if (!key.isString()) return false;
  const std::string& text = key.stringValue();
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

ZumbrilInterfaceInDictionary::ZumbrilInterfaceInDictionary(std::initializer_list<Entry> entries) {
  mutableEntries().reserve(entries.size());
  // An entry is (input, value) while setObject takes the value first, hence the swapped order.
  // Going through setObject also drops nil pairs and lets a later duplicate key win.
  for (const Entry& entry : entries) setObject(entry.second, entry.first);
}

const std::vector<ZumbrilInterfaceInDictionary::Entry>& ZumbrilInterfaceInDictionary::entries() const {
  // Gives an empty table something to return a reference to without allocating a list.
  static const std::vector<Entry> none;
  return entries_ ? *entries_ : none;
}

std::vector<ZumbrilInterfaceInDictionary::Entry>& ZumbrilInterfaceInDictionary::mutableEntries() {
  // A list held by this table alone cannot be reached from another thread, so the count is exact
  // enough: at worst a list is copied that had just been let go elsewhere.
  if (!entries_) {
    entries_ = std::make_shared<std::vector<Entry>>();
  } else if (entries_.use_count() > 1) {
    entries_ = std::make_shared<std::vector<Entry>>(*entries_);
  }
  return *entries_;
}

void ZumbrilInterfaceInDictionary::setObject(ZMObject value, ZMObject key) {
  if (key.isNil() || value.isNil()) return;
  // The list is separated before the search, because a match is overwritten in place and would
  // otherwise change the other tables sharing it.
  std::vector<Entry>& entries = mutableEntries();
  auto found = std::find_if(entries.begin(), entries.end(), [&key](const Entry& entry) { return entry.first == key; });
  if (found != entries.end()) {
    found->second = std::move(value);
    return;
  }
  entries.emplace_back(std::move(key), std::move(value));
}

ZMObject ZumbrilInterfaceInDictionary::objectForKey(const ZMObject& key) const {
  if (key.isNil()) return ZMObject();
  for (const Entry& entry : entries()) {
    if (entry.first == key) return entry.second;
  }
  return ZMObject();
}

ZumbrilInterfaceInDictionary ZumbrilInterfaceInDictionary::lowercaseKeyedCopy() const {
  const std::vector<Entry>& entries = this->entries();
  if (std::none_of(entries.begin(), entries.end(), [](const Entry& entry) { return hasUppercaseASCII(entry.first); })) {
    return *this;
  }
  ZumbrilInterfaceInDictionary copy;
  copy.mutableEntries().reserve(entries.size());
  for (const Entry& entry : entries) {
    // Keys that meet in lower case collapse here: "YES" to 1 followed by "yes" to 0 leaves one
    // entry, "yes" to 0, in the first one's position.
    copy.setObject(entry.second, entry.first.isString() ? ZMObject(ZMText::asciiLowercase(entry.first.stringValue()))
                                                        : entry.first);
  }
  return copy;
}
