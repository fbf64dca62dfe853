#pragma once
// ZMObject: the library's one dynamically typed, immutable, reference-counted value.
//
// Settings, captured values, request bodies, server answers and stored records are all ZMObjects.
// A ZMObject is a shared pointer to immutable data: copying it is cheap, and a copy handed to
// another thread is never mutated. A default-constructed ZMObject is nil ("no object"), which is
// distinct from the null kind (a JSON null).
//
// Identity and equality are different questions: identical(a, b) asks whether a and b are the very
// same object (copies of one ZMObject are; two values built apart are not), while a == b compares
// deeply, numbers by value across their kinds (so the boolean YES equals the integer 1 and 1.0).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

class ZMObject;

using ZMArray = std::vector<ZMObject>;
using ZMBytes = std::vector<std::uint8_t>;

class ZMDictionary;
class ZMDeferredValue;

class ZMObject {
 public:
  enum class Kind : std::uint8_t {
    Nil,
    Null,
    Bool,
    Integer,   // signed 64-bit
    Unsigned,  // unsigned 64-bit
    Real,      // double
    String,    // UTF-8 text
    Date,      // seconds since 1970-01-01 00:00 UTC
    Data,      // bytes
    Array,
    Dictionary,
    Opaque,    // something that is not storable: an error, a foreign object
  };

  // nil
  ZMObject() noexcept {}  // NOLINT: user-provided so that const ZMObject members default to nil
  ZMObject(std::nullptr_t) noexcept {}  // NOLINT: nil reads naturally as nullptr

  template <class T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0>
  ZMObject(T value) : ZMObject(makeBool(value)) {}  // NOLINT: implicit by design
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_signed_v<T>, int> = 0>
  ZMObject(T value) : ZMObject(makeInteger(static_cast<std::int64_t>(value))) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>, int> = 0>
  ZMObject(T value) : ZMObject(makeUnsigned(static_cast<std::uint64_t>(value))) {}  // NOLINT
  ZMObject(double value);            // NOLINT
  ZMObject(const char* text);        // NOLINT (nullptr gives nil)
  ZMObject(std::string text);        // NOLINT
  ZMObject(std::string_view text);   // NOLINT
  ZMObject(ZMArray array);           // NOLINT
  ZMObject(ZMDictionary dictionary); // NOLINT

  static ZMObject null();
  static ZMObject date(double secondsSince1970);
  static ZMObject data(ZMBytes bytes);
  static ZMObject data(std::string_view bytes);
  // An opaque object: payload is kept alive by the value, description is what "%@" prints.
  static ZMObject opaque(std::shared_ptr<const void> payload, std::string description);
  // An array or dictionary made from the source when it is first read, once (see ZMDeferredValue);
  // nil for no source.
  static ZMObject deferred(std::shared_ptr<const ZMDeferredValue> source);

  Kind kind() const noexcept { return node_ ? node_->kind : Kind::Nil; }
  bool isNil() const noexcept { return node_ == nullptr; }
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool isNull() const noexcept { return kind() == Kind::Null; }
  bool isBool() const noexcept { return kind() == Kind::Bool; }
  // Bool, Integer, Unsigned and Real are all numbers.
  bool isNumber() const noexcept;
  bool isIntegral() const noexcept;  // Bool, Integer or Unsigned
  bool isReal() const noexcept { return kind() == Kind::Real; }
  bool isString() const noexcept { return kind() == Kind::String; }
  bool isDate() const noexcept { return kind() == Kind::Date; }
  bool isData() const noexcept { return kind() == Kind::Data; }
  bool isArray() const noexcept { return kind() == Kind::Array; }
  bool isDictionary() const noexcept { return kind() == Kind::Dictionary; }
  bool isOpaque() const noexcept { return kind() == Kind::Opaque; }

  // Number readings; 0 for anything that is not a number. Conversions from a real saturate at the
  // target's bounds and give 0 for NaN.
  bool boolValue() const noexcept;
  std::int64_t integerValue() const noexcept;
  std::uint64_t unsignedValue() const noexcept;
  double doubleValue() const noexcept;

  // Content readings; an empty content for another kind.
  const std::string& stringValue() const noexcept;
  double dateValue() const noexcept;  // seconds since 1970; 0 for another kind
  const ZMBytes& dataValue() const noexcept;
  const ZMArray& arrayValue() const noexcept;
  const ZMDictionary& dictionaryValue() const noexcept;
  const std::shared_ptr<const void>& opaquePayload() const noexcept;

  // Collection shortcuts: nil when this is not a dictionary or array, or the key/index is absent.
  ZMObject objectForKey(std::string_view key) const;
  ZMObject objectAtIndex(std::size_t index) const;
  std::size_t count() const noexcept;  // elements of an array, entries of a dictionary, else 0

  // The very same object (two nils included).
  static bool identical(const ZMObject& a, const ZMObject& b) noexcept { return a.node_ == b.node_; }
  // Deep equality; numbers by value, dictionaries regardless of order.
  friend bool operator==(const ZMObject& a, const ZMObject& b) noexcept;
  // The same value to the bit: kinds included (1 is not YES), reals and dates by their bits (a NaN
  // is the same NaN, -0 is not 0), dictionaries in the same order; opaque values only themselves.
  static bool sameContent(const ZMObject& a, const ZMObject& b) noexcept;

  // The text a "%@" directive prints; nil prints "(null)".
  std::string description() const;

  // A hash consistent with ==.
  std::size_t hash() const noexcept;

  // How deeply arrays and dictionaries nest in the value: 0 for none, 1 for a container of no
  // containers. Found when the value is made: the answer reads no element.
  int depth() const noexcept;

  // True for every kind the persistent store can hold, checked deeply: everything but opaque. An
  // array or dictionary is judged once, when it is made.
  bool isStorable() const noexcept;

  // The text under the key of a dictionary (nil when it holds none there); of a deferred one not
  // read yet, read from its source without making it when the source can.
  ZMObject textForKey(std::string_view key) const;

  // The source of a deferred value, whether it has been read or not; nullptr for any other value.
  const std::shared_ptr<const ZMDeferredValue>& deferredSource() const noexcept;
  // The value itself, for a deferred one what its source makes: the made value once it has been
  // read, else a value made for this call and not kept (for a reader that looks once, such as a
  // store writing it, and should not leave it made).
  ZMObject contentWithoutKeeping() const;

  // Name of the kind, for diagnostics ("string", "dictionary", ...).
  static const char* kindName(Kind kind) noexcept;

 private:
  struct Node;
  // The start of every node: what kind() reads, here so that it reads it inline.
  struct NodeKind {
    Kind kind;
  };
  explicit ZMObject(std::shared_ptr<const Node> node) noexcept;
  const Node* node() const noexcept;
  static ZMObject makeBool(bool value);
  static ZMObject makeInteger(std::int64_t value);
  static ZMObject makeUnsigned(std::uint64_t value);

  std::shared_ptr<const NodeKind> node_;
};

// What a deferred value's source writes its store encoding through (ZMDeferredValue::writeEncoding):
// containers begun and ended in turn, and the values in them, each encoded as the store encodes a
// value of that kind.
class ZMEncodingWriter {
 public:
  virtual void beginArray(std::size_t count) = 0;
  virtual void beginDictionary(std::size_t count) = 0;
  // The key of the dictionary's next entry, then its value.
  virtual void key(std::string_view key) = 0;
  // False when the value cannot be encoded (the writer keeps why): the source then stops.
  virtual bool value(const ZMObject& value) = 0;
  // A value given in the store's encoding (of version 1, without the version byte, as encode wrote
  // it), written as it stands.
  virtual void encodedValue(std::string_view bytes) = 0;
  virtual void end() = 0;

 protected:
  ~ZMEncodingWriter() = default;
};

// What a deferred value (ZMObject::deferred) is made of. The value is made on its first read, once,
// and kept; until then its kind, count, storability and depth are the source's answers. For values
// that are costly to build and rarely read whole: a long list handed on at each of its changes, a
// stored form that only a store file ever reads. A source must be immutable: every make() gives
// equal values, and may run on any thread.
class ZMDeferredValue {
 public:
  virtual ~ZMDeferredValue() = default;
  // Array or Dictionary.
  virtual ZMObject::Kind kind() const noexcept = 0;
  // The value, of that kind.
  virtual ZMObject make() const = 0;
  // The elements or entries the value will have.
  virtual std::size_t count() const noexcept = 0;
  // Whether the value will be storable (ZMObject::isStorable), and how deeply it will nest: 1 for
  // a container of no containers.
  virtual bool storable() const noexcept = 0;
  virtual int depth() const noexcept = 0;
  // The value's store encoding (ZMStoreEncoding, without its version byte) when the source is made
  // of it: a store writes those bytes as they stand, and two such values of the same bytes have the
  // same content. nullptr for a source of another make.
  virtual const std::string* encoding() const noexcept { return nullptr; }
  // Writes the value it makes through the writer, as the store would encode that value, without
  // making it: true once it wrote (or stopped at a value the writer refused); false, having written
  // nothing, for a source that cannot (the value is then made and encoded).
  virtual bool writeEncoding(ZMEncodingWriter& writer) const {
    (void)writer;
    return false;
  }
  // Of a dictionary: whether the source can tell, without making the value, the text it will
  // hold under the key (set then, nil when the key holds no text); false when it cannot.
  virtual bool topLevelText(std::string_view key, ZMObject& text) const {
    (void)key;
    (void)text;
    return false;
  }
};

// An ordered dictionary with string keys: insertion order is kept, setting an existing key replaces
// its value in place. Used as the builder of the dictionary kind and as its read-only content.
class ZMDictionary {
 public:
  using Entry = std::pair<std::string, ZMObject>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ZMDictionary() = default;
  ZMDictionary(std::initializer_list<Entry> entries);
  ZMDictionary(const ZMDictionary& other);
  ZMDictionary(ZMDictionary&& other) noexcept = default;
  ZMDictionary& operator=(const ZMDictionary& other);
  ZMDictionary& operator=(ZMDictionary&& other) noexcept = default;
  ~ZMDictionary();

  // The value under key, or nil when the key is absent.
  ZMObject objectForKey(std::string_view key) const;
  const ZMObject* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets key to value; a nil value removes the key.
  void setObject(ZMObject value, std::string key);
  // Adds key and value at the end for a key the caller knows the dictionary does not hold (a
  // builder whose keys are already unique), without looking for it; a nil value adds nothing.
  // Setting a key held already this way leaves the dictionary with two entries for it.
  void appendObjectForNewKey(ZMObject value, std::string key);
  bool removeObjectForKey(std::string_view key);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }
  void reserve(std::size_t n) { entries_.reserve(n); }

 private:
  std::ptrdiff_t indexOf(std::string_view key) const;
  void appendEntry(ZMObject value, std::string key);
  void indexEntry(std::size_t i);
  void rebuildIndex(std::size_t slotCount);

  friend class ZMObject;  // whose end takes the entries' values out one at a time

  std::vector<Entry> entries_;
  // Large dictionaries (parsed from outside input) get a hash index so lookups stay O(1): an
  // open-addressed table of entry positions plus one (0 is a free slot), a power of two at least
  // twice the entries, keyed by the entries' own keys (none is copied). Empty below the threshold.
  std::vector<std::uint32_t> index_;
};

template <>
struct std::hash<ZMObject> {
  std::size_t operator()(const ZMObject& object) const noexcept { return object.hash(); }
};

// A set of values compared by equality, in insertion order (used for whitelists).
class ZMSet {
 public:
  ZMSet() = default;
  ZMSet(std::initializer_list<ZMObject> objects);
  explicit ZMSet(const ZMArray& objects);

  bool containsObject(const ZMObject& object) const;
  void addObject(ZMObject object);
  std::size_t size() const { return objects_.size(); }
  bool empty() const { return objects_.empty(); }
  const ZMArray& allObjects() const { return objects_; }
  std::string description() const;
  friend bool operator==(const ZMSet& a, const ZMSet& b);

 private:
  ZMArray objects_;
};
