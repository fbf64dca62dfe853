#pragma once
// ZumbrilInterfaceInDictionary: a validated value's input alias table (input -> value).
//
// Keys may be of any kind (the boolean table maps the numbers 0 and 1 as well as texts), so this is
// an ordered list of pairs looked up by equality (numbers by value) rather than a string-keyed
// dictionary. Tables are small: a lookup scans them. Copies share one list until one of them
// changes, so that every validated value made with a built-in table holds that table, not its own.

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ZMObject.hpp"

class ZumbrilInterfaceInDictionary {
 public:
  using Entry = std::pair<ZMObject, ZMObject>;  // (input, value)

  ZumbrilInterfaceInDictionary() = default;
  ZumbrilInterfaceInDictionary(std::initializer_list<Entry> entries);

  // Maps key to value; a key equal to one already held replaces its value in place. A nil key or
  // value is ignored.
  void setObject(ZMObject value, ZMObject key);
  // The value under a key equal to key, or nil.
  ZMObject objectForKey(const ZMObject& key) const;

  // The same table with every string key lower-cased (ASCII), other keys unchanged; where two keys
  // meet in one lower-case form, the later entry wins. A table whose keys are lower-case already
  // is shared as it is.
  ZumbrilInterfaceInDictionary lowercaseKeyedCopy() const;

  std::size_t size() const { return entries_ ? entries_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::vector<Entry>& entries() const;

 private:
  // The list, made of its own when another table shares it.
  std::vector<Entry>& mutableEntries();

  std::shared_ptr<std::vector<Entry>> entries_;
};
