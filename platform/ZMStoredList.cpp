#include "platform/ZMStoredList.hpp"

#include <algorithm>
#include <atomic>

#include "platform/ZMStoreEncoding.hpp"

namespace {

// Elements per chunk: a change copies one chunk and the list of chunks.
constexpr std::size_t kChunkCapacity = 48;

std::uint64_t newListIdentity() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

using Chunk = ZMStoredList::Version::Chunk;
using Chunks = ZMStoredList::Version::Chunks;

// Removals leave chunks part-filled: past this many chunks for the count, they are packed again.
bool wantsPacking(std::size_t chunks, std::size_t count) { return chunks > 8 && chunks > 2 * (count / kChunkCapacity + 1); }

Chunks packed(const Chunks& chunks) {
  Chunks out;
  auto current = std::make_shared<Chunk>();
  for (const auto& chunk : chunks) {
    for (const ZMStoredList::Element& element : chunk->elements) {
      current->elements.push_back(element);
      if (current->elements.size() == kChunkCapacity) {
        out.push_back(std::move(current));
        current = std::make_shared<Chunk>();
      }
    }
  }
  if (!current->elements.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

ZMStoredList::ZMStoredList() : version_(std::make_shared<const Version>(newListIdentity(), Chunks(), 0, 1, 0, 1)) {}

std::size_t ZMStoredList::count() const { return version_->count(); }

ZMObject ZMStoredList::value() const { return ZMObject::deferred(version_); }

void ZMStoredList::replace(std::shared_ptr<const Version> version) { version_ = std::move(version); }

std::optional<ZMStoredList::ElementId> ZMStoredList::append(ZMObject value) {
  int depth = 0;
  if (value.isNil() || !ZMStoreEncoding::check(value, nullptr, &depth)) return std::nullopt;
  const Version& now = *version_;
  const ElementId id = now.lastId();
  Chunks chunks = now.chunks();
  if (chunks.empty() || chunks.back()->elements.size() >= kChunkCapacity) {
    chunks.push_back(std::make_shared<const Chunk>(Chunk{{Element{id, std::move(value)}}}));
  } else {
    auto last = std::make_shared<Chunk>(*chunks.back());
    last->elements.push_back(Element{id, std::move(value)});
    chunks.back() = std::move(last);
  }
  replace(std::make_shared<const Version>(now.listIdentity(), std::move(chunks), now.count() + 1,
                                          std::max(now.depth(), depth + 1), now.firstId(), id + 1));
  return id;
}

std::optional<ZMStoredList::ElementId> ZMStoredList::prepend(ZMObject value) {
  int depth = 0;
  if (value.isNil() || !ZMStoreEncoding::check(value, nullptr, &depth)) return std::nullopt;
  const Version& now = *version_;
  const ElementId id = now.firstId();
  const Chunks& old = now.chunks();
  Chunks chunks;
  chunks.reserve(old.size() + 1);
  auto first = std::make_shared<Chunk>();
  first->elements.push_back(Element{id, std::move(value)});
  std::size_t rest = 0;
  if (!old.empty() && old.front()->elements.size() < kChunkCapacity) {
    const std::vector<Element>& joined = old.front()->elements;
    first->elements.insert(first->elements.end(), joined.begin(), joined.end());
    rest = 1;
  }
  chunks.push_back(std::move(first));
  chunks.insert(chunks.end(), old.begin() + static_cast<std::ptrdiff_t>(rest), old.end());
  replace(std::make_shared<const Version>(now.listIdentity(), std::move(chunks), now.count() + 1,
                                          std::max(now.depth(), depth + 1), id - 1, now.lastId()));
  return id;
}

bool ZMStoredList::remove(ElementId id) {
  const Version& now = *version_;
  const Chunks& chunks = now.chunks();
  // The first chunk whose last id is not below the id.
  const auto found = std::lower_bound(chunks.begin(), chunks.end(), id, [](const std::shared_ptr<const Chunk>& chunk,
                                                                           ElementId wanted) {
    return chunk->elements.back().id < wanted;
  });
  if (found == chunks.end()) return false;
  const auto& elements = (*found)->elements;
  const auto at = std::lower_bound(elements.begin(), elements.end(), id,
                                   [](const Element& element, ElementId wanted) { return element.id < wanted; });
  if (at == elements.end() || at->id != id) return false;
  Chunks changed = chunks;
  const auto index = static_cast<std::size_t>(found - chunks.begin());
  if (elements.size() == 1) {
    changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(index));
  } else {
    auto chunk = std::make_shared<Chunk>();
    chunk->elements.reserve(elements.size() - 1);
    chunk->elements.insert(chunk->elements.end(), elements.begin(), at);
    chunk->elements.insert(chunk->elements.end(), at + 1, elements.end());
    changed[index] = std::move(chunk);
  }
  const std::size_t count = now.count() - 1;
  if (wantsPacking(changed.size(), count)) changed = packed(changed);
  replace(std::make_shared<const Version>(now.listIdentity(), std::move(changed), count, now.depth(), now.firstId(),
                                          now.lastId()));
  return true;
}

void ZMStoredList::removeAll() {
  const Version& now = *version_;
  if (now.count() == 0) return;
  replace(std::make_shared<const Version>(now.listIdentity(), Chunks(), 0, 1, now.firstId(), now.lastId()));
}

void ZMStoredList::Version::forEach(const std::function<void(const Element&)>& visit) const {
  for (const auto& chunk : chunks_) {
    for (const Element& element : chunk->elements) visit(element);
  }
}

ZMObject ZMStoredList::Version::make() const {
  ZMArray array;
  array.reserve(count_);
  for (const auto& chunk : chunks_) {
    for (const Element& element : chunk->elements) array.push_back(element.value);
  }
  return ZMObject(std::move(array));
}

void ZMStoredList::difference(const Version& older, const Version& newer,
                              const std::function<void(ElementId, const ZMObject*)>& change) {
  if (older.listIdentity() != newer.listIdentity()) {
    older.forEach([&](const Element& element) { change(element.id, nullptr); });
    newer.forEach([&](const Element& element) { change(element.id, &element.value); });
    return;
  }
  // A walk over both in id order that steps over every chunk the two share.
  const Chunks& a = older.chunks();
  const Chunks& b = newer.chunks();
  std::size_t ai = 0, bi = 0;  // chunks
  std::size_t ae = 0, be = 0;  // elements within them
  const auto advance = [](const Chunks& chunks, std::size_t& chunk, std::size_t& element) {
    if (++element == chunks[chunk]->elements.size()) {
      ++chunk;
      element = 0;
    }
  };
  while (ai < a.size() || bi < b.size()) {
    if (ai < a.size() && bi < b.size() && ae == 0 && be == 0 && a[ai] == b[bi]) {
      ++ai;
      ++bi;
      continue;
    }
    if (bi == b.size()) {
      change(a[ai]->elements[ae].id, nullptr);
      advance(a, ai, ae);
      continue;
    }
    if (ai == a.size()) {
      change(b[bi]->elements[be].id, &b[bi]->elements[be].value);
      advance(b, bi, be);
      continue;
    }
    const Element& x = a[ai]->elements[ae];
    const Element& y = b[bi]->elements[be];
    if (x.id < y.id) {
      change(x.id, nullptr);
      advance(a, ai, ae);
    } else if (y.id < x.id) {
      change(y.id, &y.value);
      advance(b, bi, be);
    } else {
      if (!ZMObject::identical(x.value, y.value)) change(y.id, &y.value);
      advance(a, ai, ae);
      advance(b, bi, be);
    }
  }
}
