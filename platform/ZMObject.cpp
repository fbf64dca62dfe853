/*
 * Keeps a value of one of several kinds in a shared node whose content does not change while it is
 * in use, and builds its readings, equality, hashing and printed form on the node's kind. A
 * reading that does not suit the kind answers with zero, an empty value or nil. Containers record
 * their depth and storability when they are made, and the destructor and the queries rely on those
 * records. A deferred container instead keeps a source, and arrayValue or dictionaryValue makes
 * the content once, on first need.
 */
#include "platform/ZMObject.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <variant>

#include "platform/ZMBlockPool.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMText.hpp"

// The kind in the base and the alternative in the variant must agree, because the readings pick
// the alternative by kind and a mismatched std::get would throw inside a noexcept function. The
// one exception is a deferred node: its kind is Array or Dictionary while it holds a Deferred, so
// container readings ask deferredMade first.
struct ZMObject::Node : ZMObject::NodeKind {
  // A type of its own, so that the variant tells a date from the plain double of a real.
  struct Date {
    double seconds;
  };
  struct Opaque {
    std::shared_ptr<const void> payload;
    std::string description;
  };
  // A value made from its source on first read.
  struct Deferred {
    explicit Deferred(std::shared_ptr<const ZMDeferredValue> from) : source(std::move(from)) {}
    const std::shared_ptr<const ZMDeferredValue> source;
    std::once_flag once;
    // Tells readers that stay out of call_once whether `made` may be read. It is set after `made`
    // is written, so whoever sees true also sees the finished value.
    std::atomic<bool> madeBool{false};
    ZMObject made;  // written once, under `once`
  };
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Date, ZMBytes,
                             ZMArray, ZMDictionary, Opaque, std::shared_ptr<Deferred>>;

  // Scalars keep the defaults. So do deferred nodes, whose real depth and storability come from
  // the source; see depth() and isStorable().
  Node(Kind madeKind, Value madeValue, bool storableContainer = true, std::uint32_t madeDepth = 0)
      : NodeKind{madeKind}, storableContainerBool(storableContainer), depth(madeDepth), value(std::move(madeValue)) {}
  ~Node();
  // The declared destructor suppresses the implicit move. Without this line pooledNode would copy
  // a whole container into its pooled place instead of moving it.
  Node(Node&&) = default;

  // An array or dictionary: whether every element is storable, found once when it is made (the
  // content never changes), so that the test reads no element, however deep and large. Beside
  // the kind, where it takes no room.
  bool storableContainerBool;
  // How deeply containers nest in the value (0 for none), also found once when it is made.
  std::uint32_t depth;
  // Mutable only for the end of a container, which takes its elements out one at a time.
  mutable Value value;

  // A container no deeper than this goes the usual way, one destructor inside another.
  static constexpr std::uint32_t kDepthEndedInTurn = 64;

  // Moves into `into` the elements deeper than kDepthEndedInTurn that this node alone holds.
  void takeSoleContainers(std::vector<std::shared_ptr<const Node>>& into) const {
    const auto take = [&into](ZMObject& element) {
      const Node* node = element.node();
      // Shallow elements can end by ordinary recursion, and an element with another holder must
      // stay intact. A count of one means that this dying node has the last reference.
      if (!node || node->depth <= kDepthEndedInTurn || element.node_.use_count() != 1) return;
      // A copy let go at once orders what another thread did with the element, before it let its
      // own reference go, before the element is taken apart here (the count was read relaxed).
      { const std::shared_ptr<const NodeKind> ordered = element.node_; }
      // The move leaves the element nil, so the container's own destructor finds nothing deep
      // behind it.
      into.push_back(std::static_pointer_cast<const Node>(std::move(element.node_)));
    };
    if (auto* array = std::get_if<ZMArray>(&value)) {
      for (ZMObject& element : *array) take(element);
    } else if (auto* dictionary = std::get_if<ZMDictionary>(&value)) {
      for (auto& entry : dictionary->entries_) take(entry.second);
    }
  }

  // The made value of a deferred node (made now when it has not been); nil for other nodes.
  const ZMObject* deferredMade() const {
    const auto* deferred = std::get_if<std::shared_ptr<Deferred>>(&value);
    if (deferred == nullptr) return nullptr;
    Deferred& state = **deferred;
    // Threads arriving during the making wait here, and later ones pass straight through. They all
    // get the address of the same value, which lives as long as the node.
    std::call_once(state.once, [&state] {
      ZMObject made = state.source->make();
      // A source that gives another kind is read as an empty value of the promised one.
      if (made.kind() == state.source->kind()) state.made = std::move(made);
      state.madeBool.store(true);
    });
    return &state.made;
  }
};

// A deep container goes with its deep elements one at a time, not one destructor inside another:
// a value nested 100,000 deep would otherwise end the thread's stack. The shallow ones (the
// library's own values) go the usual way, which costs nothing more; an element held elsewhere too
// stays.
ZMObject::Node::~Node() {
  if (depth <= kDepthEndedInTurn) return;
  std::vector<std::shared_ptr<const Node>> held;
  takeSoleContainers(held);
  // Each node hands its deep elements to the list before it ends, so its own destructor does not
  // recurse into them. For a chain 100 deep, the elements of depth 99 down to 65 pass through the
  // list one by one; the one of depth 64 then ends by recursion inside its parent.
  while (!held.empty()) {
    const std::shared_ptr<const Node> node = std::move(held.back());
    held.pop_back();
    node->takeSoleContainers(held);
  }
}

ZMObject::ZMObject(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}

// The nodes are made as Node by pooledNode, so the cast down from the NodeKind handle needs no
// check. A nil object gives a null pointer.
const ZMObject::Node* ZMObject::node() const noexcept { return static_cast<const Node*>(node_.get()); }

namespace {

// Several readings return references, so a value of the wrong kind needs something lasting to
// refer to.
const std::string kEmptyString;
const ZMBytes kEmptyBytes;
const ZMArray kEmptyArray;
const ZMDictionary kEmptyDictionary;
const std::shared_ptr<const void> kNoPayload;

// A node with its reference count, in one block of the library's pool: most values are made on the
// host's thread and let go on another.
template <class Node>
std::shared_ptr<const Node> pooledNode(Node&& node) {
  return std::allocate_shared<const Node>(ZMPoolAllocator<Node>(), std::move(node));
}

// Dictionaries at or above this size keep a hash index of their keys.
constexpr std::size_t kIndexThreshold = 32;

// Powers of two are exact as doubles, while the largest 64-bit integers are not: they round up to
// these very numbers. That is why the range tests below use >= against them.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Converting an out-of-range double to an integer is undefined, so the limits are tested first.
// 1e19 gives the maximum, -2.9 is cut to -2, and -2^63 itself passes the test and converts
// exactly.
std::int64_t saturatingInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t saturatingUInt64(double value) {
  // NaN and whatever is not above zero give 0, so the cast below sees only positive values under
  // 2^64.
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Compares an integral number (given as sign and magnitude) with a real, exactly.
bool integralEqualsReal(bool negative, std::uint64_t magnitude, double real) {
  // NaN, infinities and fractions equal no integer. The rest is compared as integers, since
  // turning the integer into a double could round it: 9007199254740993 would become
  // 9007199254740992.0 and falsely match that real.
  if (!std::isfinite(real) || std::floor(real) != real) return false;
  if (negative) {
    if (real >= 0.0 || real < -kTwoTo63) return false;
    // -real fits an unsigned 64-bit magnitude here.
    return static_cast<std::uint64_t>(-real) == magnitude;
  }
  // -0.0 is not below 0.0, so it passes and equals the integer 0; hash() gives the two the same
  // result.
  if (real < 0.0 || real >= kTwoTo64) return false;
  return static_cast<std::uint64_t>(real) == magnitude;
}

void appendIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

// Strings inside collections are quoted unless they are a plain word.
bool needsQuotes(const std::string& text) {
  // An empty text would otherwise be invisible in the output. Bytes outside ASCII fail the test
  // below too, so text in other scripts is quoted.
  if (text.empty()) return true;
  return !std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$' || c == '/' || c == ':';
  });
}

void appendQuoted(std::string& out, const std::string& text) {
  out.push_back('"');
  for (char c : text) {
    // Only these characters are escaped. Other bytes pass unchanged, which keeps UTF-8 sequences
    // whole.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

void appendDescription(std::string& out, const ZMObject& object, int level, bool nested);

void appendDescription(std::string& out, const ZMObject& object, int level, bool nested) {
  // Containers deeper than any the library reads are not followed.
  if (level >= ZMJSON::kMaximumDepth && (object.isArray() || object.isDictionary())) {
    out += "...";
    return;
  }
  switch (object.kind()) {
    case ZMObject::Kind::String:
      if (nested && needsQuotes(object.stringValue())) {
        appendQuoted(out, object.stringValue());
      } else {
        out += object.stringValue();
      }
      return;
    case ZMObject::Kind::Array: {
      const ZMArray& array = object.arrayValue();
      out += "(\n";
      // Each element stands on its own line, one level deeper than the parentheses, with a comma
      // after all but the last.
      for (std::size_t i = 0; i < array.size(); ++i) {
        appendIndent(out, level + 1);
        appendDescription(out, array[i], level + 1, true);
        if (i + 1 < array.size()) out.push_back(',');
        out.push_back('\n');
      }
      appendIndent(out, level);
      out.push_back(')');
      return;
    }
    case ZMObject::Kind::Dictionary: {
      out += "{\n";
      // Entries print in the order they are held, each closed by a semicolon, the last one
      // included.
      for (const auto& [key, value] : object.dictionaryValue()) {
        appendIndent(out, level + 1);
        if (needsQuotes(key)) {
          appendQuoted(out, key);
        } else {
          out += key;
        }
        out += " = ";
        appendDescription(out, value, level + 1, true);
        out += ";\n";
      }
      appendIndent(out, level);
      out.push_back('}');
      return;
    }
    default:
      // description() calls back into this function only for arrays and dictionaries, which have
      // their own cases above, so the two cannot call each other without end.
      out += object.description();
  }
}

// The seed is shifted into the mix, so the result depends on the order in which values are
// combined. Arrays want that; dictionaries avoid it by adding up the hashes of their entries.
std::size_t combineHash(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ZMDictionary

ZMDictionary::ZMDictionary(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Going through setObject keeps keys unique: a repeated key takes the later value at its first
  // position, and a nil value removes an earlier entry. The list a=1, b=2, a=3 ends as a=3, b=2.
  for (const Entry& entry : entries) setObject(entry.second, entry.first);
}

ZMDictionary::ZMDictionary(const ZMDictionary& other) = default;

ZMDictionary& ZMDictionary::operator=(const ZMDictionary& other) = default;

ZMDictionary::~ZMDictionary() = default;

// Returns the entry's position, or -1. The index is an open-addressed table in which a slot holds
// position + 1 and 0 means free. Its size is a power of two, so the mask replaces a remainder, and
// the probe moves on by one slot at a collision. It ends because appendEntry keeps at least half
// the slots free.
std::ptrdiff_t ZMDictionary::indexOf(std::string_view key) const {
  if (!index_.empty()) {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t held = index_[slot];
      if (held == 0) return -1;
      if (entries_[held - 1].first == key) return static_cast<std::ptrdiff_t>(held - 1);
    }
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// The pointer leads into entries_, so it is good only until the dictionary is next changed: an
// append may move the entries and a removal shifts them.
const ZMObject* ZMDictionary::find(std::string_view key) const {
  std::ptrdiff_t i = indexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

ZMObject ZMDictionary::objectForKey(std::string_view key) const {
  const ZMObject* found = find(key);
  return found ? *found : ZMObject();
}

void ZMDictionary::setObject(ZMObject value, std::string key) {
  // Nil is not stored; setting it removes the key. This lets objectForKey use nil to mean that the
  // key is absent.
  if (value.isNil()) {
    removeObjectForKey(key);
    return;
  }
  std::ptrdiff_t i = indexOf(key);
  if (i >= 0) {
    // Replacing in place keeps the entry's position, so neither the order nor the index changes.
    entries_[static_cast<std::size_t>(i)].second = std::move(value);
    return;
  }
  appendEntry(std::move(value), std::move(key));
}

// The caller vouches that the key is absent, as no lookup is made. A repeated key would get a
// second entry that find does not reach.
void ZMDictionary::appendObjectForNewKey(ZMObject value, std::string key) {
  if (!value.isNil()) appendEntry(std::move(value), std::move(key));
}

void ZMDictionary::appendEntry(ZMObject value, std::string key) {
  entries_.emplace_back(std::move(key), std::move(value));
  // The new entry goes into the present index while at most half the slots are in use. Otherwise
  // the index is built anew at twice the entry count, rounded up to a power of two: the 32nd entry
  // creates 64 slots, and the 33rd needs 66 and so gets 128.
  if (!index_.empty() && entries_.size() * 2 <= index_.size()) {
    indexEntry(entries_.size() - 1);
  } else if (entries_.size() >= kIndexThreshold) {
    rebuildIndex(std::bit_ceil(entries_.size() * 2));
  }
}

bool ZMDictionary::removeObjectForKey(std::string_view key) {
  std::ptrdiff_t i = indexOf(key);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  // Erasing shifts the later entries down by one, so their positions in the index are stale.
  // Clearing a single slot would also break probe chains that run through it, so the whole index
  // is refilled at its present size.
  if (!index_.empty()) rebuildIndex(index_.size());
  return true;
}

void ZMDictionary::indexEntry(std::size_t i) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(entries_[i].first) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  // Positions are stored plus one, because 0 marks a free slot.
  index_[slot] = static_cast<std::uint32_t>(i + 1);
}

void ZMDictionary::rebuildIndex(std::size_t slotCount) {
  index_.assign(slotCount, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) indexEntry(i);
}

// ---------------------------------------------------------------------------------------------
// ZMObject construction

ZMObject ZMObject::makeBool(bool value) {
  // YES and NO are shared instances, like the platform's boolean numbers.
  static const std::shared_ptr<const Node> yes = pooledNode(Node{Kind::Bool, true});
  static const std::shared_ptr<const Node> no = pooledNode(Node{Kind::Bool, false});
  return ZMObject(value ? yes : no);
}

ZMObject ZMObject::makeInteger(std::int64_t value) { return ZMObject(pooledNode(Node{Kind::Integer, value})); }

ZMObject ZMObject::makeUnsigned(std::uint64_t value) { return ZMObject(pooledNode(Node{Kind::Unsigned, value})); }

ZMObject::ZMObject(double value) : node_(pooledNode(Node{Kind::Real, value})) {}

ZMObject::ZMObject(const char* text) {
  // A null pointer leaves the object nil; building a std::string from it would be undefined.
  if (text != nullptr) node_ = pooledNode(Node{Kind::String, std::string(text)});
}

ZMObject::ZMObject(std::string text) : node_(pooledNode(Node{Kind::String, std::move(text)})) {}

ZMObject::ZMObject(std::string_view text) : node_(pooledNode(Node{Kind::String, std::string(text)})) {}

namespace {

// What a container's elements make of it: whether it is storable, and its depth.
struct ContainerTraits {
  bool storableBool = true;
  // The container itself counts as one level, so an empty array has depth 1.
  std::uint32_t depth = 1;
  void add(const ZMObject& element) {
    // A scalar nests nothing and is storable unless opaque: neither is asked of it (most elements).
    const ZMObject::Kind kind = element.kind();
    if (kind != ZMObject::Kind::Array && kind != ZMObject::Kind::Dictionary) {
      if (kind == ZMObject::Kind::Opaque) storableBool = false;
      return;
    }
    // A nested container answers from its own record or its deferred source, so its elements are
    // not visited.
    storableBool = storableBool && element.isStorable();
    const auto nested = static_cast<std::uint32_t>(element.depth());
    // Elements of depth 1 and 3 raise the depth from 1 to 2 and then to 4. The limit keeps the sum
    // from wrapping to 0, which would make the destructor take a deep value for a shallow one.
    if (nested >= depth && nested < std::numeric_limits<std::uint32_t>::max()) depth = nested + 1;
  }
};

}  // namespace

ZMObject::ZMObject(ZMArray array) {
  ContainerTraits traits;
  // One pass over the direct elements is enough, since nested containers already know their
  // traits. It must come before the array is moved into the node.
  for (const ZMObject& element : array) traits.add(element);
  node_ = pooledNode(Node{Kind::Array, std::move(array), traits.storableBool, traits.depth});
}

ZMObject::ZMObject(ZMDictionary dictionary) {
  ContainerTraits traits;
  for (const auto& entry : dictionary) traits.add(entry.second);
  node_ = pooledNode(Node{Kind::Dictionary, std::move(dictionary), traits.storableBool, traits.depth});
}

// Null has a node and nil has none, so null can be stored under a key where nil would remove it.
ZMObject ZMObject::null() {
  static const std::shared_ptr<const Node> shared = pooledNode(Node{Kind::Null, std::monostate{}});
  return ZMObject(shared);
}

ZMObject ZMObject::date(double secondsSince1970) {
  return ZMObject(pooledNode(Node{Kind::Date, Node::Date{secondsSince1970}}));
}

ZMObject ZMObject::data(ZMBytes bytes) { return ZMObject(pooledNode(Node{Kind::Data, std::move(bytes)})); }

ZMObject ZMObject::data(std::string_view bytes) { return data(ZMBytes(bytes.begin(), bytes.end())); }

// Equality and hashing go by the node, not the payload: two objects made from the same payload are
// unequal, while copies sharing one node are equal.
ZMObject ZMObject::opaque(std::shared_ptr<const void> payload, std::string description) {
  return ZMObject(pooledNode(Node{Kind::Opaque, Node::Opaque{std::move(payload), std::move(description)}}));
}

// ---------------------------------------------------------------------------------------------
// Readings


bool ZMObject::isNumber() const noexcept {
  // Booleans count as numbers, so true equals both the integer 1 and the real 1.0.
  Kind k = kind();
  return k == Kind::Bool || k == Kind::Integer || k == Kind::Unsigned || k == Kind::Real;
}

bool ZMObject::isIntegral() const noexcept {
  Kind k = kind();
  return k == Kind::Bool || k == Kind::Integer || k == Kind::Unsigned;
}

// Nonzero numbers are true, except NaN. Text is not interpreted: a string reads as false whatever
// it says.
bool ZMObject::boolValue() const noexcept {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(node()->value);
    case Kind::Integer: return std::get<std::int64_t>(node()->value) != 0;
    case Kind::Unsigned: return std::get<std::uint64_t>(node()->value) != 0;
    case Kind::Real: {
      double v = std::get<double>(node()->value);
      return !std::isnan(v) && v != 0.0;
    }
    default: return false;
  }
}

std::int64_t ZMObject::integerValue() const noexcept {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(node()->value) ? 1 : 0;
    case Kind::Integer: return std::get<std::int64_t>(node()->value);
    case Kind::Unsigned: {
      std::uint64_t v = std::get<std::uint64_t>(node()->value);
      // An unsigned value above the signed maximum is held at that maximum instead of wrapping to
      // a negative number.
      return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(v);
    }
    case Kind::Real: return saturatingInt64(std::get<double>(node()->value));
    default: return 0;
  }
}

std::uint64_t ZMObject::unsignedValue() const noexcept {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(node()->value) ? 1 : 0;
    case Kind::Integer: {
      std::int64_t v = std::get<std::int64_t>(node()->value);
      // A negative integer reads as 0 rather than wrapping to a huge unsigned value.
      return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    case Kind::Unsigned: return std::get<std::uint64_t>(node()->value);
    case Kind::Real: return saturatingUInt64(std::get<double>(node()->value));
    default: return 0;
  }
}

// Integers beyond 2^53 may be rounded to the nearest double, which is why equality does not
// compare integers through this reading.
double ZMObject::doubleValue() const noexcept {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(node()->value) ? 1.0 : 0.0;
    case Kind::Integer: return static_cast<double>(std::get<std::int64_t>(node()->value));
    case Kind::Unsigned: return static_cast<double>(std::get<std::uint64_t>(node()->value));
    case Kind::Real: return std::get<double>(node()->value);
    default: return 0.0;
  }
}

// The reference points into the node, so it must not be used after the last object sharing that
// node is gone.
const std::string& ZMObject::stringValue() const noexcept {
  return kind() == Kind::String ? std::get<std::string>(node()->value) : kEmptyString;
}

double ZMObject::dateValue() const noexcept {
  return kind() == Kind::Date ? std::get<Node::Date>(node()->value).seconds : 0.0;
}

const ZMBytes& ZMObject::dataValue() const noexcept {
  return kind() == Kind::Data ? std::get<ZMBytes>(node()->value) : kEmptyBytes;
}

const ZMArray& ZMObject::arrayValue() const noexcept {
  // The kind is tested before deferredMade, so asking a deferred dictionary for an array makes
  // nothing.
  if (kind() != Kind::Array) return kEmptyArray;
  // A made value that stayed nil came from a source that gave the wrong kind, and reads as empty.
  if (const ZMObject* made = node()->deferredMade()) return made->isNil() ? kEmptyArray : made->arrayValue();
  return std::get<ZMArray>(node()->value);
}

const ZMDictionary& ZMObject::dictionaryValue() const noexcept {
  if (kind() != Kind::Dictionary) return kEmptyDictionary;
  if (const ZMObject* made = node()->deferredMade()) return made->isNil() ? kEmptyDictionary : made->dictionaryValue();
  return std::get<ZMDictionary>(node()->value);
}

ZMObject ZMObject::deferred(std::shared_ptr<const ZMDeferredValue> source) {
  if (!source) return ZMObject();
  const Kind kind = source->kind();
  // Only containers can be deferred; another kind, like a null source, gives nil.
  if (kind != Kind::Array && kind != Kind::Dictionary) return ZMObject();
  // The state sits behind its own pointer because a once_flag and an atomic cannot be moved, while
  // a node has to be moved into the pool.
  return ZMObject(pooledNode(Node{kind, std::make_shared<Node::Deferred>(std::move(source))}));
}

// Gives the source even after the content has been made, so a caller that cares must check
// madeBool too. The static empty pointer serves values that are not deferred.
const std::shared_ptr<const ZMDeferredValue>& ZMObject::deferredSource() const noexcept {
  static const std::shared_ptr<const ZMDeferredValue> kNone;
  if (!node_) return kNone;
  const auto* deferred = std::get_if<std::shared_ptr<Node::Deferred>>(&node()->value);
  return deferred ? (*deferred)->source : kNone;
}

// Reads a deferred value without filling its node, so the content lives only as long as the caller
// holds it; each such call on an unmade value makes it again. If the source gives the wrong kind,
// the deferred object itself comes back.
ZMObject ZMObject::contentWithoutKeeping() const {
  if (!node_) return *this;
  const auto* deferred = std::get_if<std::shared_ptr<Node::Deferred>>(&node()->value);
  if (deferred == nullptr) return *this;
  const Node::Deferred& state = **deferred;
  if (state.madeBool.load()) return state.made.isNil() ? *this : state.made;
  ZMObject made = state.source->make();
  return made.kind() == state.source->kind() ? made : *this;
}

const std::shared_ptr<const void>& ZMObject::opaquePayload() const noexcept {
  return kind() == Kind::Opaque ? std::get<Node::Opaque>(node()->value).payload : kNoPayload;
}

ZMObject ZMObject::objectForKey(std::string_view key) const {
  return kind() == Kind::Dictionary ? dictionaryValue().objectForKey(key) : ZMObject();
}

ZMObject ZMObject::textForKey(std::string_view key) const {
  // While the dictionary is unmade, its source is asked for this one text, which can spare making
  // the whole. If the source cannot tell, the lookup below makes the dictionary.
  if (const auto& source = deferredSource(); source && !std::get<std::shared_ptr<Node::Deferred>>(node()->value)->madeBool.load()) {
    ZMObject text;
    if (source->kind() == Kind::Dictionary && source->topLevelText(key, text)) return text;
  }
  ZMObject found = objectForKey(key);
  // A value that is not text is treated like a missing key.
  return found.isString() ? found : ZMObject();
}

// Nil answers both an index past the end and an object that is not an array, which reads as an
// empty one.
ZMObject ZMObject::objectAtIndex(std::size_t index) const {
  const ZMArray& array = arrayValue();
  return index < array.size() ? array[index] : ZMObject();
}

std::size_t ZMObject::count() const noexcept {
  // A deferred value that nobody has read is not made for its count.
  if (const auto& source = deferredSource(); source && !std::get<std::shared_ptr<Node::Deferred>>(node()->value)->madeBool.load()) {
    return source->count();
  }
  switch (kind()) {
    case Kind::Array: return arrayValue().size();
    case Kind::Dictionary: return dictionaryValue().size();
    default: return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Equality and hashing

namespace {

// Sign and magnitude of an integral number.
std::pair<bool, std::uint64_t> integralParts(const ZMObject& number) {
  if (number.kind() == ZMObject::Kind::Integer) {
    std::int64_t v = number.integerValue();
    // Adding 1 before negating avoids overflow at the smallest integer: -2^63 becomes 2^63 - 1 as
    // a signed value, and the last 1 is added in unsigned arithmetic to give 2^63.
    if (v < 0) return {true, static_cast<std::uint64_t>(-(v + 1)) + 1};
    return {false, static_cast<std::uint64_t>(v)};
  }
  // Unsigned values and booleans are never negative. The shared form lets a signed 5 match an
  // unsigned 5, while -1 matches no unsigned value.
  return {false, number.unsignedValue()};
}

bool numbersEqual(const ZMObject& a, const ZMObject& b) {
  if (a.isIntegral() && b.isIntegral()) return integralParts(a) == integralParts(b);
  if (a.isReal() && b.isReal()) {
    double x = a.doubleValue();
    double y = b.doubleValue();
    // NaN equals NaN here, so a value and a separately made copy of it compare equal; hash() gives
    // every NaN one result to match.
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  const ZMObject& integral = a.isReal() ? b : a;
  const ZMObject& real = a.isReal() ? a : b;
  auto [negative, magnitude] = integralParts(integral);
  return integralEqualsReal(negative, magnitude, real.doubleValue());
}

}  // namespace

bool operator==(const ZMObject& a, const ZMObject& b) noexcept {
  // The shared-node test comes first: it settles two nils, and it is the one way opaque values are
  // equal. Numbers are compared before the kinds, because equal numbers may be of different kinds.
  if (a.node_ == b.node_) return true;
  if (a.isNil() || b.isNil()) return false;
  if (a.isNumber() && b.isNumber()) return numbersEqual(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ZMObject::Kind::Null: return true;
    case ZMObject::Kind::String: return a.stringValue() == b.stringValue();
    case ZMObject::Kind::Date: {
      double x = a.dateValue();
      double y = b.dateValue();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case ZMObject::Kind::Data: return a.dataValue() == b.dataValue();
    case ZMObject::Kind::Array: return a.arrayValue() == b.arrayValue();
    case ZMObject::Kind::Dictionary: {
      const ZMDictionary& x = a.dictionaryValue();
      const ZMDictionary& y = b.dictionaryValue();
      if (x.size() != y.size()) return false;
      // Order does not matter. With equal sizes and unique keys, finding each entry of one in the
      // other proves the two the same.
      for (const auto& [key, value] : x) {
        const ZMObject* other = y.find(key);
        if (other == nullptr || !(*other == value)) return false;
      }
      return true;
    }
    default: return false;  // opaque values are equal only to themselves
  }
}

namespace {

// False means only that the encodings do not prove equality: either may be missing, and the caller
// goes on to compare the contents.
bool sameEncoding(const ZMDeferredValue* a, const ZMDeferredValue* b) noexcept {
  const std::string* x = a != nullptr ? a->encoding() : nullptr;
  const std::string* y = b != nullptr ? b->encoding() : nullptr;
  return x != nullptr && y != nullptr && *x == *y;
}

}  // namespace

// Stricter than ==: the integer 1 and true differ, and dictionary entries must come in the same
// order. Reals and dates are compared by their bits, so 0.0 and -0.0 differ while two NaNs with
// the same bits match.
bool ZMObject::sameContent(const ZMObject& a, const ZMObject& b) noexcept {
  if (identical(a, b)) return true;
  // Two values still in their store encoding: the same bytes are the same content, unmade.
  if (sameEncoding(a.deferredSource().get(), b.deferredSource().get())) return true;
  if (a.isNil() || b.isNil() || a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Real: return std::bit_cast<std::uint64_t>(a.doubleValue()) == std::bit_cast<std::uint64_t>(b.doubleValue());
    case Kind::Date: return std::bit_cast<std::uint64_t>(a.dateValue()) == std::bit_cast<std::uint64_t>(b.dateValue());
    case Kind::Array: {
      const ZMArray& x = a.arrayValue();
      const ZMArray& y = b.arrayValue();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!sameContent(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Dictionary: {
      const auto& x = a.dictionaryValue().entries();
      const auto& y = b.dictionaryValue().entries();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !sameContent(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    case Kind::Opaque: return false;
    default: return a == b;  // of one kind: null, booleans, integers, texts, data
  }
}

// Must agree with ==: whatever compares equal has to hash alike, across kinds too. So true, a
// signed or unsigned 1 and the real 1.0 all take the hash of magnitude 1. Hashing a deferred
// container makes its content.
std::size_t ZMObject::hash() const noexcept {
  switch (kind()) {
    case Kind::Nil: return 0;
    case Kind::Null: return 1;
    case Kind::Bool:
    case Kind::Integer:
    case Kind::Unsigned: {
      auto [negative, magnitude] = integralParts(*this);
      return std::hash<std::uint64_t>()(magnitude) ^ (negative ? 0x5bd1e995u : 0u);
    }
    case Kind::Real: {
      double v = doubleValue();
      if (std::isnan(v)) return 2;
      // A whole real within the 64-bit ranges may equal an integer, so it is hashed as one: -3.0
      // gives the same result as the integer -3. The bounds also keep the cast below defined.
      // Reals outside them equal no integer and can use the hash of the double.
      if (std::floor(v) == v && v >= -kTwoTo63 && v < kTwoTo64) {
        bool negative = v < 0.0;
        std::uint64_t magnitude = static_cast<std::uint64_t>(negative ? -v : v);
        return std::hash<std::uint64_t>()(magnitude) ^ (negative ? 0x5bd1e995u : 0u);
      }
      return std::hash<double>()(v);  // -0.0 is integral and hashed above with 0
    }
    case Kind::String: return std::hash<std::string>()(stringValue());
    case Kind::Date: {
      double seconds = dateValue();
      // Dates at 0.0 and -0.0 compare equal, as do NaN dates, so each pair is brought to one input
      // first.
      return combineHash(3, std::isnan(seconds) ? 0 : std::hash<double>()(seconds == 0.0 ? 0.0 : seconds));
    }
    case Kind::Data: {
      const ZMBytes& bytes = dataValue();
      return combineHash(4, std::hash<std::string_view>()(
                                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    case Kind::Array: {
      std::size_t seed = 5;
      for (const ZMObject& element : arrayValue()) seed = combineHash(seed, element.hash());
      return seed;
    }
    case Kind::Dictionary: {
      std::size_t sum = 6;  // order-insensitive, like equality
      for (const auto& [key, value] : dictionaryValue()) {
        sum += combineHash(std::hash<std::string>()(key), value.hash());
      }
      return sum;
    }
    case Kind::Opaque: return std::hash<const void*>()(node_.get());
  }
  return 0;
}

int ZMObject::depth() const noexcept {
  // A deferred node's own depth field is just the default 0, so the source is asked, even after
  // the content has been made.
  if (const auto& source = deferredSource()) return source->depth();
  if (!node_) return 0;
  return static_cast<int>(std::min<std::uint32_t>(node()->depth, std::numeric_limits<int>::max()));
}

bool ZMObject::isStorable() const noexcept {
  // As with depth, the flag in a deferred node is a default and says nothing about its content.
  // Nil falls to the last case and counts as storable.
  if (const auto& source = deferredSource()) return source->storable();
  switch (kind()) {
    case Kind::Opaque: return false;
    case Kind::Array:
    case Kind::Dictionary: return node()->storableContainerBool;
    default: return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Description

std::string ZMObject::description() const {
  switch (kind()) {
    case Kind::Nil: return "(null)";
    case Kind::Null: return "<null>";
    case Kind::Bool: return boolValue() ? "1" : "0";
    case Kind::Integer: return std::to_string(integerValue());
    case Kind::Unsigned: return std::to_string(unsignedValue());
    case Kind::Real: return ZMText::shortestDouble(doubleValue());
    case Kind::String: return stringValue();
    case Kind::Date: return ZMText::utcDateDescription(dateValue());
    case Kind::Data: {
      static const char* const digits = "0123456789abcdef";
      std::string out = "<";
      const ZMBytes& bytes = dataValue();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two hex digits for each byte, with a space between groups of four: the bytes 1 to 5
        // print as <01020304 05>.
        if (i > 0 && i % 4 == 0) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
      }
      out.push_back('>');
      return out;
    }
    case Kind::Array:
    case Kind::Dictionary: {
      std::string out;
      appendDescription(out, *this, 0, false);
      return out;
    }
    case Kind::Opaque: return std::get<Node::Opaque>(node()->value).description;
  }
  return {};
}

const char* ZMObject::kindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::Nil: return "nil";
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Integer: return "integer";
    case Kind::Unsigned: return "unsigned integer";
    case Kind::Real: return "real";
    case Kind::String: return "string";
    case Kind::Date: return "date";
    case Kind::Data: return "data";
    case Kind::Array: return "array";
    case Kind::Dictionary: return "dictionary";
    case Kind::Opaque: return "opaque";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// ZMSet

ZMSet::ZMSet(std::initializer_list<ZMObject> objects) {
  // Adding one by one drops nils and duplicates. Since equality crosses number kinds, 1, 1.0 and
  // true leave just the first of them.
  for (const ZMObject& object : objects) addObject(object);
}

ZMSet::ZMSet(const ZMArray& objects) {
  for (const ZMObject& object : objects) addObject(object);
}

bool ZMSet::containsObject(const ZMObject& object) const {
  // A linear search by ==, so building a set takes time that grows with the square of its size.
  return std::find(objects_.begin(), objects_.end(), object) != objects_.end();
}

void ZMSet::addObject(ZMObject object) {
  if (!object.isNil() && !containsObject(object)) objects_.push_back(std::move(object));
}

std::string ZMSet::description() const {
  std::string out = "{(";
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    std::string element;
    // Level 1 matches the four spaces already written, so the closing bracket of a nested
    // container lines up with its element. An empty set prints as {()}.
    appendDescription(element, objects_[i], 1, true);
    out += element;
  }
  out += objects_.empty() ? ")}" : "\n)}";
  return out;
}

bool operator==(const ZMSet& a, const ZMSet& b) {
  if (a.size() != b.size()) return false;
  // addObject admits no duplicates, so equal sizes and one-way containment are enough, whatever
  // the order.
  return std::all_of(a.objects_.begin(), a.objects_.end(),
                     [&b](const ZMObject& object) { return b.containsObject(object); });
}
