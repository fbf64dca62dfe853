#pragma once
// ZumbrilValidValueArrayDictionary: a transaction's captured values by the name of their validated
// value, in name order, as a map gives them.
//
// A transaction holds some 25 of them for as long as it is queued, so they sit in one sorted array
// and each name is the value's own name object, shared rather than copied: a capture costs no node
// and no string. A record captured from the value it was made for is kept under that value's name,
// which the record holds: the entry then takes no reference to the name at all (every reference
// counts on a block that the threads making bodies count on too). Looked up by binary search. An
// entry reads as a pair: `entry.second` is the record, and `auto& [name, record] = entry` binds the
// name as a `const std::string&`.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ZumbrilValidValue.hpp"
#include "platform/ZMBlockPool.hpp"
#include "platform/ZMObject.hpp"

class ZumbrilValidValueArrayDictionary {
 public:
  struct Entry {
    ZMObject nameString;  // a string; nil for the name the record holds (its linkedNameString)
    std::shared_ptr<ZumbrilValidValue> second;

    const ZMObject& nameObject() const { return nameString.isNil() ? second->linkedNameString() : nameString; }
    const std::string& name() const { return nameObject().stringValue(); }
    template <std::size_t I>
    decltype(auto) get() const {
      if constexpr (I == 0) {
        return name();
      } else {
        return (second);
      }
    }
  };
  // From the block pool: a captured array is made with its request, mostly on the host's thread,
  // and let go on another once the request is delivered.
  using Entries = std::vector<Entry, ZMPoolAllocator<Entry>>;
  using const_iterator = Entries::const_iterator;
  using iterator = Entries::iterator;

  ZumbrilValidValueArrayDictionary() = default;
  ZumbrilValidValueArrayDictionary(
      std::initializer_list<std::pair<std::string, std::shared_ptr<ZumbrilValidValue>>> entries) {
    for (const auto& [name, validValue] : entries) setValidValue(ZMObject(name), validValue);
  }

  // Sets the record under the name (a string), replacing the one there.
  void setValidValue(ZMObject nameString, std::shared_ptr<ZumbrilValidValue> validValue) {
    setEntry(Entry{std::move(nameString), std::move(validValue)});
  }
  // Sets the entry's record under its name (with no name of its own, a record and its
  // linkedNameString), replacing the entry there.
  void setEntry(Entry entry) {
    const auto at = lowerBound(entry.name());
    if (at != entries_.end() && at->name() == entry.name()) {
      *at = std::move(entry);
      return;
    }
    entries_.insert(at, std::move(entry));
  }
  // Puts the entry after the last, for a caller that has its entries in name order already, one
  // per name, and puts them into an empty array.
  void appendInNameOrder(Entry entry) { entries_.push_back(std::move(entry)); }
  // The record under the name, made empty when there is none.
  std::shared_ptr<ZumbrilValidValue>& operator[](std::string_view name) {
    auto at = lowerBound(name);
    if (at == entries_.end() || at->name() != name) {
      at = entries_.insert(at, Entry{ZMObject(name), nullptr});
    } else if (at->nameString.isNil()) {
      // The caller may put another record here: the entry keeps the name itself.
      at->nameString = at->nameObject();
    }
    return at->second;
  }

  const_iterator find(std::string_view name) const {
    const auto at = lowerBound(name);
    return at != entries_.end() && at->name() == name ? const_iterator(at) : entries_.end();
  }
  std::size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
  const std::shared_ptr<ZumbrilValidValue>& at(std::string_view name) const {
    const auto found = find(name);
    if (found == end()) throw std::out_of_range("no captured value of that name");
    return found->second;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  iterator lowerBound(std::string_view name) {
    return std::lower_bound(entries_.begin(), entries_.end(), name,
                            [](const Entry& entry, std::string_view key) { return std::string_view(entry.name()) < key; });
  }
  const_iterator lowerBound(std::string_view name) const {
    return std::lower_bound(entries_.begin(), entries_.end(), name,
                            [](const Entry& entry, std::string_view key) { return std::string_view(entry.name()) < key; });
  }

  Entries entries_;
};

template <>
struct std::tuple_size<ZumbrilValidValueArrayDictionary::Entry> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, ZumbrilValidValueArrayDictionary::Entry> {
  using type = const std::string&;
};
template <>
struct std::tuple_element<1, ZumbrilValidValueArrayDictionary::Entry> {
  using type = const std::shared_ptr<ZumbrilValidValue>&;
};
