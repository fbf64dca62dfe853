/*
 * Keeps a list as a three-level tree of versions, groups and chunks whose nodes are not altered
 * once published. Each change reads the current version, copies only the nodes on the path to the
 * changed element, and publishes a new version through replace(), so a reader holding an older
 * version is undisturbed. Ids ascend across the whole tree and no group or chunk is empty:
 * remove() needs both for its binary searches, and difference() for its merge of two versions.
 * Nodes left alone keep their address, which is how difference() recognises what two versions
 * share.
 */
#include "platform/ZMStoredList.hpp"

#include <algorithm>
#include <atomic>

#include "platform/ZMStoreEncoding.hpp"

namespace {

// Elements per chunk and chunks per group: a change copies one of each and the list of groups.
constexpr std::size_t kChunkCapacity = 32;
// A full group holds 32 * 32 = 1,024 elements, so 100,000 elements appended one by one take 98
// groups. The list of groups is the one part of a change's copying that grows with the length.
constexpr std::size_t kGroupCapacity = 32;

// Atomic, since lists may be constructed on several threads at once and two with the same number
// would be compared by difference() as versions of one list.
std::uint64_t newListIdentity() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

using Element = ZMStoredList::Element;
using Chunk = ZMStoredList::Version::Chunk;
using Group = ZMStoredList::Version::Group;
using Groups = ZMStoredList::Version::Groups;
using ChunkPointer = std::shared_ptr<const Chunk>;

// Calls back() unchecked, here and in the overload for groups, so an empty chunk or group must
// never be published.
ZMStoredList::ElementId lastIdOf(const Chunk& chunk) { return chunk.elements.back().id; }
ZMStoredList::ElementId lastIdOf(const Group& group) { return lastIdOf(*group.chunks.back()); }

std::size_t chunkCount(const Groups& groups) {
  std::size_t count = 0;
  for (const auto& group : groups) count += group->chunks.size();
  return count;
}

// Removals leave chunks part-filled: past this many chunks for the count, they are packed again.
bool wantsPacking(std::size_t chunks, std::size_t count) { return chunks > 8 && chunks > 2 * (count / kChunkCapacity + 1); }

// Refills chunks to 32 elements, in the same order and with the same ids. With 100 elements left
// the limit is 2 * (100 / 32 + 1) = 8 chunks, so a ninth triggers this and 4 remain. The new
// chunks are shared with no earlier version, so a difference() across a packing visits every
// element.
Groups packed(const Groups& groups) {
  Groups out;
  auto group = std::make_shared<Group>();
  auto chunk = std::make_shared<Chunk>();
  const auto closeChunk = [&] {
    if (chunk->elements.empty()) return;
    group->chunks.push_back(std::move(chunk));
    chunk = std::make_shared<Chunk>();
    if (group->chunks.size() == kGroupCapacity) {
      out.push_back(std::move(group));
      group = std::make_shared<Group>();
    }
  };
  for (const auto& from : groups) {
    for (const auto& fromChunk : from->chunks) {
      for (const Element& element : fromChunk->elements) {
        chunk->elements.push_back(element);
        if (chunk->elements.size() == kChunkCapacity) closeChunk();
      }
    }
  }
  // The last chunk is usually part-filled and still open here. Closing it may also fill and close
  // the group, hence the check for an empty one below.
  closeChunk();
  if (!group->chunks.empty()) out.push_back(std::move(group));
  return out;
}

// The group with one element added at its end (back) or front: into its end chunk, or a new one.
std::shared_ptr<const Group> withElement(const Group* group, Element element, bool back) {
  // Copies the group's chunk pointers, not the chunks; a null group starts a new one. The caller
  // checks hasRoom() first, as nothing here stops a full group from growing.
  auto changed = group ? std::make_shared<Group>(*group) : std::make_shared<Group>();
  auto& chunks = changed->chunks;
  const ChunkPointer* end = chunks.empty() ? nullptr : back ? &chunks.back() : &chunks.front();
  if (end && (*end)->elements.size() < kChunkCapacity) {
    // Made at its new size and filled in order: one allocation, each element copied once.
    const auto& from = (*end)->elements;
    auto chunk = std::make_shared<Chunk>();
    chunk->elements.reserve(from.size() + 1);
    if (!back) chunk->elements.push_back(std::move(element));
    chunk->elements.insert(chunk->elements.end(), from.begin(), from.end());
    if (back) chunk->elements.push_back(std::move(element));
    if (back) {
      chunks.back() = std::move(chunk);
    } else {
      chunks.front() = std::move(chunk);
    }
  } else {
    auto chunk = std::make_shared<const Chunk>(Chunk{{std::move(element)}});
    chunks.insert(back ? chunks.end() : chunks.begin(), std::move(chunk));
  }
  return changed;
}

// Whether a group can take one more element at its end without growing past its capacity.
bool hasRoom(const Group& group, bool back) {
  const ChunkPointer& end = back ? group.chunks.back() : group.chunks.front();
  return end->elements.size() < kChunkCapacity || group.chunks.size() < kGroupCapacity;
}

}  // namespace

// Ids start with 0 for the first prepend and 1 for the first append, so the two ends never meet.
// The depth of 1 is the array's own level.
ZMStoredList::ZMStoredList() : version_(std::make_shared<const Version>(newListIdentity(), Groups(), 0, 1, 0, 1)) {}

std::size_t ZMStoredList::count() const { return version_->count(); }

// The result holds the version current at this call, so later changes to the list do not show in
// it.
ZMObject ZMStoredList::value() const { return ZMObject::deferred(version_); }

// May free the previous version when nobody else holds it, so callers must not use their `now`
// reference, or anything reached through it, after this call.
void ZMStoredList::replace(std::shared_ptr<const Version> version) { version_ = std::move(version); }

std::optional<ZMStoredList::ElementId> ZMStoredList::append(ZMObject value) { return add(std::move(value), true); }

std::optional<ZMStoredList::ElementId> ZMStoredList::prepend(ZMObject value) { return add(std::move(value), false); }

std::optional<ZMStoredList::ElementId> ZMStoredList::add(ZMObject value, bool back) {
  int depth = 0;
  if (value.isNil() || !ZMStoreEncoding::check(value, nullptr, &depth)) return std::nullopt;
  const Version& now = *version_;
  // Appending, prepending and appending to a new list gives the ids 1, 0 and 2.
  const ElementId id = back ? now.lastId() : now.firstId();
  Groups groups = now.groups();
  const std::shared_ptr<const Group>* end = groups.empty() ? nullptr : back ? &groups.back() : &groups.front();
  if (end && hasRoom(**end, back)) {
    auto changed = withElement(end->get(), Element{id, std::move(value)}, back);
    if (back) {
      groups.back() = std::move(changed);
    } else {
      groups.front() = std::move(changed);
    }
  } else {
    groups.insert(back ? groups.end() : groups.begin(), withElement(nullptr, Element{id, std::move(value)}, back));
  }
  // Only the end that grew moves its next id. A value of depth 3 makes the list at least 4 deep.
  replace(std::make_shared<const Version>(now.listIdentity(), std::move(groups), now.count() + 1,
                                          std::max(now.depth(), depth + 1), back ? now.firstId() : id - 1,
                                          back ? id + 1 : now.lastId()));
  return id;
}

bool ZMStoredList::remove(ElementId id) {
  const Version& now = *version_;
  const Groups& groups = now.groups();
  // Finds the first group whose last id is not below the wanted one, then does the same for
  // chunks. With chunks ending at 32, 64 and 96, id 40 leads to the second. An id removed earlier
  // also leads to some chunk, so the exact match is tested at the end.
  const auto group = std::lower_bound(groups.begin(), groups.end(), id, [](const std::shared_ptr<const Group>& g,
                                                                           ElementId wanted) { return lastIdOf(*g) < wanted; });
  if (group == groups.end()) return false;
  const auto& chunks = (*group)->chunks;
  const auto chunk = std::lower_bound(chunks.begin(), chunks.end(), id, [](const ChunkPointer& c, ElementId wanted) {
    return lastIdOf(*c) < wanted;
  });
  if (chunk == chunks.end()) return false;
  const auto& elements = (*chunk)->elements;
  const auto at = std::lower_bound(elements.begin(), elements.end(), id,
                                   [](const Element& element, ElementId wanted) { return element.id < wanted; });
  if (at == elements.end() || at->id != id) return false;

  // The other chunks are carried over by pointer, which lets difference() step over them.
  auto changedGroup = std::make_shared<Group>();
  changedGroup->chunks.reserve(chunks.size());
  for (auto c = chunks.begin(); c != chunks.end(); ++c) {
    if (c != chunk) {
      changedGroup->chunks.push_back(*c);
      continue;
    }
    if (elements.size() == 1) continue;  // the chunk goes with its last element
    auto changedChunk = std::make_shared<Chunk>();
    changedChunk->elements.reserve(elements.size() - 1);
    changedChunk->elements.insert(changedChunk->elements.end(), elements.begin(), at);
    changedChunk->elements.insert(changedChunk->elements.end(), at + 1, elements.end());
    changedGroup->chunks.push_back(std::move(changedChunk));
  }
  Groups changed;
  changed.reserve(groups.size());
  // A group that lost its last chunk is left out, so that none is ever empty.
  for (auto g = groups.begin(); g != groups.end(); ++g) {
    if (g != group) {
      changed.push_back(*g);
    } else if (!changedGroup->chunks.empty()) {
      changed.push_back(changedGroup);
    }
  }
  const std::size_t count = now.count() - 1;
  if (wantsPacking(chunkCount(changed), count)) changed = packed(changed);
  // The next ids stay as they were, so a removed id is never given again: after removing 5, the
  // newest, the next append gets 6. The depth is not lowered either, and may exceed that of the
  // elements left.
  replace(std::make_shared<const Version>(now.listIdentity(), std::move(changed), count, now.depth(), now.firstId(),
                                          now.lastId()));
  return true;
}

void ZMStoredList::removeAll() {
  const Version& now = *version_;
  if (now.count() == 0) return;
  // Keeps the identity and next ids, so difference() reports the old elements as removed. The
  // depth can return to 1, as nothing is left.
  replace(std::make_shared<const Version>(now.listIdentity(), Groups(), 0, 1, now.firstId(), now.lastId()));
}

void ZMStoredList::Version::forEach(const std::function<void(const Element&)>& visit) const {
  for (const auto& group : groups_) {
    for (const auto& chunk : group->chunks) {
      for (const Element& element : chunk->elements) visit(element);
    }
  }
}

ZMObject ZMStoredList::Version::make() const {
  ZMArray array;
  array.reserve(count_);
  forEach([&array](const Element& element) { array.push_back(element.value); });
  return ZMObject(std::move(array));
}

void ZMStoredList::difference(const Version& older, const Version& newer,
                              const std::function<void(ElementId, const ZMObject*)>& change) {
  // Ids of different lists are unrelated. All removals come before the additions, so an id found
  // in both ends up set when the changes are applied in order.
  if (older.listIdentity() != newer.listIdentity()) {
    older.forEach([&](const Element& element) { change(element.id, nullptr); });
    newer.forEach([&](const Element& element) { change(element.id, &element.value); });
    return;
  }
  // A walk over both in id order that steps over every group and chunk the two share.
  struct Walk {
    const Groups& groups;
    std::size_t g = 0, c = 0, e = 0;
    bool done() const { return g == groups.size(); }
    const Group& group() const { return *groups[g]; }
    const ChunkPointer& chunk() const { return group().chunks[c]; }
    const Element& element() const { return chunk()->elements[e]; }
    void next() {
      // Moves to the next chunk or group as soon as one is used up, so a walk that is not done
      // always stands on an element.
      if (++e < chunk()->elements.size()) return;
      e = 0;
      if (++c < group().chunks.size()) return;
      c = 0;
      ++g;
    }
    void skipChunk() {
      e = 0;
      if (++c < group().chunks.size()) return;
      c = 0;
      ++g;
    }
  };
  Walk a{older.groups()};
  Walk b{newer.groups()};
  while (!a.done() || !b.done()) {
    // Sharing is tested only when both walks stand at the start of a chunk, since a skip from the
    // middle of one would lose their alignment. Take ids 1 to 96 in three chunks, with 40 removed:
    // the first chunk is skipped, the second is walked and reports 40, and both walks then reach
    // the third together and skip it.
    if (!a.done() && !b.done() && a.e == 0 && b.e == 0) {
      if (a.c == 0 && b.c == 0 && a.groups[a.g] == b.groups[b.g]) {
        ++a.g;
        ++b.g;
        continue;
      }
      // The chunk positions may differ, as a chunk added or dropped at the front shifts those
      // after it; only the pointers are compared.
      if (a.chunk() == b.chunk()) {
        a.skipChunk();
        b.skipChunk();
        continue;
      }
    }
    if (b.done()) {
      change(a.element().id, nullptr);
      a.next();
      continue;
    }
    if (a.done()) {
      change(b.element().id, &b.element().value);
      b.next();
      continue;
    }
    const Element& x = a.element();
    const Element& y = b.element();
    // The lower id is missing from the other version, because both walks ascend: one only in the
    // older was removed, one only in the newer was added.
    if (x.id < y.id) {
      change(x.id, nullptr);
      a.next();
    } else if (y.id < x.id) {
      change(y.id, &y.value);
      b.next();
    } else {
      if (!ZMObject::identical(x.value, y.value)) change(y.id, &y.value);
      a.next();
      b.next();
    }
  }
}
