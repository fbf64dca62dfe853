#pragma once
// ZMStoredList: an ordered list of storable values that changes a little at a time, for a store
// that should write what changed rather than the whole list.
//
// Each element has an id, rising with each append (falling with each prepend), so the list is
// always in id order. A change costs a few dozen pointer copies however long the list is: the
// elements live in small immutable chunks, gathered in immutable groups, that the versions share,
// so a change copies one chunk, one group and the short list of groups. version() is the list as it
// is now, immutable; value() is that version as an array ZMObject whose elements are made only
// when it is read. Between two versions of one list, difference() finds the changed elements by
// looking only at the chunks that are not shared.
//
// Not safe to change from two threads at once; versions and values may go to any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ZMObject.hpp"

class ZMStoredList {
 public:
  using ElementId = std::int64_t;
  struct Element {
    ElementId id;
    ZMObject value;
  };
  class Version;

  ZMStoredList();

  // Adds a storable value at the end (or the front) and gives its id; nothing for a value the
  // store could not hold (ZMObject::isStorable).
  std::optional<ElementId> append(ZMObject value);
  std::optional<ElementId> prepend(ZMObject value);
  // False when no element has the id.
  bool remove(ElementId id);
  void removeAll();

  std::size_t count() const;
  std::shared_ptr<const Version> version() const { return version_; }
  // The current version as an array (nil when it is empty is the caller's choice).
  ZMObject value() const;

  // The changes from `older` to `newer`, in id order: an element of `newer` with a new id or a
  // value that is not the very same object (`value` set), or an id that `newer` lacks (`value`
  // nil). Versions of different lists give every element of `newer` and every id of `older`.
  static void difference(const Version& older, const Version& newer,
                         const std::function<void(ElementId id, const ZMObject* value)>& change);

 private:
  std::optional<ElementId> add(ZMObject value, bool back);
  void replace(std::shared_ptr<const Version> version);

  std::shared_ptr<const Version> version_;
};

// One state of a list: immutable, and an array's deferred source.
class ZMStoredList::Version final : public ZMDeferredValue {
 public:
  struct Chunk {
    std::vector<Element> elements;  // in id order, never empty
  };
  struct Group {
    std::vector<std::shared_ptr<const Chunk>> chunks;  // in id order, never empty
  };
  using Groups = std::vector<std::shared_ptr<const Group>>;

  Version(std::uint64_t listIdentity, Groups groups, std::size_t count, int depth, ElementId firstId, ElementId lastId)
      : listIdentity_(listIdentity), groups_(std::move(groups)), count_(count), depth_(depth), firstId_(firstId),
        lastId_(lastId) {}

  // The same for every version of one list, and for no other list in the process.
  std::uint64_t listIdentity() const { return listIdentity_; }
  const Groups& groups() const { return groups_; }
  // The lowest id given so far minus 1 and the highest plus 1 are the next prepend's and append's.
  ElementId firstId() const { return firstId_; }
  ElementId lastId() const { return lastId_; }
  // Every element, in order.
  void forEach(const std::function<void(const Element&)>& visit) const;

  ZMObject::Kind kind() const noexcept override { return ZMObject::Kind::Array; }
  ZMObject make() const override;
  std::size_t count() const noexcept override { return count_; }
  bool storable() const noexcept override { return true; }
  int depth() const noexcept override { return depth_; }

 private:
  const std::uint64_t listIdentity_;
  const Groups groups_;
  const std::size_t count_;
  const int depth_;  // of the deepest element ever added, plus the array's own level
  const ElementId firstId_;
  const ElementId lastId_;
};
