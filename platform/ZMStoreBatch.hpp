#pragma once
// The changes of the store not yet written: per key, its latest value or its removal. Values are
// encoded only when the batch is written, on the writer's thread.
//
// A batch is written in one transaction, so keeping only each key's latest change loses nothing:
// whatever state a crash leaves is still the state after some prefix of the sets and removals.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ZMObject.hpp"

class ZMStoreBatch {
 public:
  struct Change {
    std::string key;
    ZMObject value;  // nil: the key is removed
  };

  // Records a change of key, replacing an earlier change of the same key.
  void put(std::string key, ZMObject value) {
    auto [found, inserted] = index_.try_emplace(key, changes_.size());
    if (inserted) {
      changes_.push_back(Change{std::move(key), std::move(value)});
    } else {
      changes_[found->second].value = std::move(value);
    }
  }

  // Applies the changes of a later batch on top of this one.
  void absorb(ZMStoreBatch&& later) {
    for (Change& change : later.changes_) put(std::move(change.key), std::move(change.value));
    later.clear();
  }

  void clear() {
    changes_.clear();
    index_.clear();
  }

  bool empty() const { return changes_.empty(); }
  std::size_t size() const { return changes_.size(); }
  std::vector<Change>::const_iterator begin() const { return changes_.begin(); }
  std::vector<Change>::const_iterator end() const { return changes_.end(); }

 private:
  std::vector<Change> changes_;
  std::unordered_map<std::string, std::size_t> index_;
};
