// The stored form of a transaction, the records held in its encoding while the transaction waits
// (and rebuilt from it), the restore of its captured values, and the restore factory. The writer
// and the readers share these keys.
#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "net/ZumbrilArrayNetTransaction.hpp"
#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "net/ZumbrilNetTransaction.hpp"
#include "net/ZumbrilNetTransactionLog.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMStoreEncodingCompact.hpp"
#include "platform/ZMStoreEncodingFormat.hpp"
#include "platform/ZMSpinLock.hpp"

namespace {

constexpr const char* kRestoreWithoutDelegateSiteUUID = "c834b726-fec1-4b84-8d23-998d9a608b20";

bool isText(const ZMObject& object, std::string_view text) { return object.isString() && object.stringValue() == text; }

}  // namespace

// What the records of a request held encoded keep besides their values, one per record in its
// stored form's order, and the texts its bytes share with the other requests held so: a table
// that the requests captured alike share.
namespace {

struct HeldLinks {
  std::vector<ZumbrilValidValue::Link> links;
  std::vector<std::string> sharedTexts;
};

// What a stored form is made of: taken from the transaction at one moment, and immutable.
struct StoredFormParts {
  ZMObject classWord;
  ZMObject uuidString;
  ZMObject specName;
  std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured;
  bool completeBool = false;
  // The live values the records were made for, when known: each wire form is then asked of its
  // value as found there, rather than by a look-up of the record's link, which every thread
  // making a request's stored form would make on the same few values at once.
  ZumbrilValidArrayDictionaryPointer registry = nullptr;
};

ZMObject makeStoredForm(const StoredFormParts& parts) {
  ZMDictionary stored;
  stored.reserve(6);
  stored.setObject(parts.classWord, "classNameString");
  stored.setObject(parts.uuidString, "uuidString");
  stored.setObject(parts.specName, "netTransactionSpecNameString");  // nil: absent
  if (parts.captured) {
    ZMArray validValues;
    validValues.reserve(parts.captured->size());
    for (const auto& [name, validValue] : *parts.captured) {
      if (!validValue) continue;
      ZMObject validValueStored = validValue->persistedDictionary();
      if (!validValueStored.isNil()) validValues.push_back(std::move(validValueStored));
    }
    if (!validValues.empty()) stored.setObject(ZMObject(std::move(validValues)), "validValuePersistedDictionaryArray");
  }
  if (parts.completeBool) stored.setObject(ZMObject(true), "completeBoolNumber");
  return ZMObject(std::move(stored));
}

// While a request waits, its stored form is held encoded in a shape of its own, for memory only:
// each record an array of a word saying which of its fields it has and which repeat another,
// then the fields it has that repeat none. A value is most often its raw value again, and a wire
// form its value: each is then written as a bit rather than as a key and a reference, and no
// record spells its keys. The shape gives back the same dictionary, key for key.
constexpr std::array<std::string_view, 5> kRecordKeys{"validNameString", "validServerFormattedValueObject",
                                                      "rawValueObject", "valueObject", "valueDate"};
constexpr std::size_t kServerFormField = 1;
constexpr std::size_t kRawValueField = 2;
constexpr std::size_t kValueField = 3;
constexpr std::int64_t kServerFormIsValueBit = 1 << kRecordKeys.size();
constexpr std::int64_t kValueIsRawValueBit = kServerFormIsValueBit << 1;
constexpr const char* kRecordsKey = "validValuePersistedDictionaryArray";

bool repeatedField(std::int64_t fields, std::size_t field) {
  return (field == kServerFormField && (fields & kServerFormIsValueBit)) ||
         (field == kValueField && (fields & kValueIsRawValueBit));
}

// The held shape of a record; the record itself when its keys are not some of kRecordKeys, in
// their order.
ZMObject heldRecordShape(const ZMObject& record) {
  if (!record.isDictionary()) return record;
  std::array<const ZMObject*, kRecordKeys.size()> values{};
  std::int64_t fields = 0;
  std::size_t next = 0;
  for (const auto& [key, value] : record.dictionaryValue()) {
    while (next < kRecordKeys.size() && key != kRecordKeys[next]) ++next;
    if (next == kRecordKeys.size()) return record;
    values[next] = &value;
    fields |= std::int64_t{1} << next;
    ++next;
  }
  if (values[kValueField] && values[kRawValueField] && ZMObject::sameContent(*values[kValueField], *values[kRawValueField])) {
    fields |= kValueIsRawValueBit;
  }
  if (values[kServerFormField] && values[kValueField] && ZMObject::sameContent(*values[kServerFormField], *values[kValueField])) {
    fields |= kServerFormIsValueBit;
  }
  ZMArray shape;
  shape.reserve(1 + kRecordKeys.size());
  shape.push_back(ZMObject(fields));
  for (std::size_t field = 0; field < kRecordKeys.size(); ++field) {
    if (values[field] && !repeatedField(fields, field)) shape.push_back(*values[field]);
  }
  return ZMObject(std::move(shape));
}

// The record again; the element itself when it is no held shape.
ZMObject recordFromHeldShape(const ZMObject& shape) {
  if (!shape.isArray()) return shape;
  const ZMArray& elements = shape.arrayValue();
  if (elements.empty() || elements.front().kind() != ZMObject::Kind::Integer) return shape;
  const std::int64_t fields = elements.front().integerValue();
  std::array<ZMObject, kRecordKeys.size()> values;
  std::size_t at = 1;
  for (std::size_t field = 0; field < kRecordKeys.size(); ++field) {
    if (!(fields & (std::int64_t{1} << field)) || repeatedField(fields, field)) continue;
    if (at == elements.size()) return shape;
    values[field] = elements[at++];
  }
  // The value first: a wire form repeats the value, which may repeat the raw value.
  if (fields & kValueIsRawValueBit) values[kValueField] = values[kRawValueField];
  if (fields & kServerFormIsValueBit) values[kServerFormField] = values[kValueField];
  ZMDictionary record;
  record.reserve(kRecordKeys.size());
  for (std::size_t field = 0; field < kRecordKeys.size(); ++field) {
    if (fields & (std::int64_t{1} << field)) record.setObject(values[field], std::string(kRecordKeys[field]));
  }
  return ZMObject(std::move(record));
}

// The encoding (with no version byte) of the record recordFromHeldShape gives of the held shape
// whose encoding `shape` is, written from its bytes: a field's bytes are those of the field it
// repeats. Nothing when the shape is no held shape (the record is then the element itself).
std::optional<std::string> recordEncodingFromHeldShape(std::string_view shape) {
  namespace encoding = ZMStoreEncoding;
  std::string_view rest = shape;
  const char* reason = nullptr;
  std::uint64_t count = 0;
  std::uint64_t zigzag = 0;
  if (rest.empty() || static_cast<std::uint8_t>(rest.front()) != encoding::kArray) return std::nullopt;
  rest.remove_prefix(1);
  if (!encoding::readVarint(rest, count, reason) || count == 0) return std::nullopt;
  if (rest.empty() || static_cast<std::uint8_t>(rest.front()) != encoding::kInteger) return std::nullopt;
  rest.remove_prefix(1);
  if (!encoding::readVarint(rest, zigzag, reason)) return std::nullopt;
  const auto fields = static_cast<std::int64_t>(zigzag >> 1) ^ -static_cast<std::int64_t>(zigzag & 1);
  std::array<std::string_view, kRecordKeys.size()> values{};
  std::uint64_t at = 1;
  for (std::size_t field = 0; field < kRecordKeys.size(); ++field) {
    if (!(fields & (std::int64_t{1} << field)) || repeatedField(fields, field)) continue;
    if (at == count) return std::nullopt;
    const std::optional<std::size_t> length = encoding::encodedValueLength(rest);
    if (!length) return std::nullopt;
    values[field] = rest.substr(0, *length);
    rest.remove_prefix(*length);
    ++at;
  }
  if (fields & kValueIsRawValueBit) values[kValueField] = values[kRawValueField];
  if (fields & kServerFormIsValueBit) values[kServerFormField] = values[kValueField];
  std::size_t present = 0;
  std::size_t size = 1 + encoding::varintSize(kRecordKeys.size());
  for (std::size_t field = 0; field < kRecordKeys.size(); ++field) {
    if (!(fields & (std::int64_t{1} << field)) || values[field].empty()) continue;
    ++present;
    size += encoding::varintSize(kRecordKeys[field].size()) + kRecordKeys[field].size() + values[field].size();
  }
  std::string record;
  record.reserve(size);
  record.push_back(static_cast<char>(encoding::kDictionary));
  encoding::appendVarint(record, present);
  for (std::size_t field = 0; field < kRecordKeys.size(); ++field) {
    if (!(fields & (std::int64_t{1} << field)) || values[field].empty()) continue;
    encoding::appendVarint(record, kRecordKeys[field].size());
    record += kRecordKeys[field];
    record += values[field];
  }
  return record;
}

// The encoding (with no version byte) of the stored form whose plain encoding in its held shape
// (with its version byte) is `plain`, its records turned back, written from its bytes as
// withRecordsMapped(decode(plain), recordFromHeldShape) would encode; nothing when the bytes are
// not of a dictionary.
std::optional<std::string> encodingFromHeldShape(std::string_view plain) {
  namespace encoding = ZMStoreEncoding;
  if (plain.empty() || static_cast<std::uint8_t>(plain.front()) != encoding::kVersion) return std::nullopt;
  std::string_view rest = plain.substr(1);
  // Spelt as encode spells it, each value's bytes are those it encodes to again when it is read.
  bool spelledAsEncodeSpellsBool = false;
  const std::optional<std::size_t> whole = encoding::encodedValueLength(rest, &spelledAsEncodeSpellsBool);
  if (!whole || *whole != rest.size() || !spelledAsEncodeSpellsBool ||
      static_cast<std::uint8_t>(rest.front()) != encoding::kDictionary) {
    return std::nullopt;
  }
  const char* reason = nullptr;
  std::uint64_t count = 0;
  rest.remove_prefix(1);
  if (!encoding::readVarint(rest, count, reason)) return std::nullopt;
  std::string out;
  out.reserve(plain.size() + plain.size() / 2);
  out.push_back(static_cast<char>(encoding::kDictionary));
  encoding::appendVarint(out, count);
  for (std::uint64_t entry = 0; entry < count; ++entry) {
    std::uint64_t keyLength = 0;
    if (!encoding::readVarint(rest, keyLength, reason) || keyLength > rest.size()) return std::nullopt;
    const std::string_view key = rest.substr(0, static_cast<std::size_t>(keyLength));
    rest.remove_prefix(key.size());
    const std::optional<std::size_t> length = encoding::encodedValueLength(rest);
    if (!length) return std::nullopt;
    const std::string_view value = rest.substr(0, *length);
    rest.remove_prefix(*length);
    encoding::appendVarint(out, key.size());
    out += key;
    if (key != kRecordsKey || static_cast<std::uint8_t>(value.front()) != encoding::kArray) {
      out += value;
      continue;
    }
    std::string_view records = value.substr(1);
    std::uint64_t recordCount = 0;
    if (!encoding::readVarint(records, recordCount, reason)) return std::nullopt;
    out.push_back(static_cast<char>(encoding::kArray));
    encoding::appendVarint(out, recordCount);
    for (std::uint64_t index = 0; index < recordCount; ++index) {
      const std::optional<std::size_t> shapeLength = encoding::encodedValueLength(records);
      if (!shapeLength) return std::nullopt;
      const std::string_view shape = records.substr(0, *shapeLength);
      records.remove_prefix(*shapeLength);
      if (const std::optional<std::string> record = recordEncodingFromHeldShape(shape)) {
        out += *record;
      } else {
        out += shape;
      }
    }
  }
  return out;
}

// The stored form with its records in their held shape, or back.
ZMObject withRecordsMapped(const ZMObject& storedForm, ZMObject (*map)(const ZMObject&)) {
  const ZMObject records = storedForm.objectForKey(kRecordsKey);
  if (!records.isArray()) return storedForm;
  ZMArray mapped;
  mapped.reserve(records.arrayValue().size());
  for (const ZMObject& record : records.arrayValue()) mapped.push_back(map(record));
  ZMDictionary dictionary = storedForm.dictionaryValue();
  dictionary.setObject(ZMObject(std::move(mapped)), kRecordsKey);
  return ZMObject(std::move(dictionary));
}

}  // namespace

// The deferred stored form: what it needs of the live values (each record's wire form) is taken
// when it is asked for, on the queue's thread; the dictionary is made when read, on any thread,
// from the immutable records, without asking a live value or its delegate again. It shares the
// transaction's captured array, which a later capture never changes (it changes a copy), and
// holds a wire form of its own only where that is not the validated value itself. While its
// request waits it may hold, instead, the compact encoding of the dictionary it makes (holdEncoded):
// the same dictionary, made from those bytes, and nothing else but the answers it gives unmade.
class ZumbrilNetTransaction::StoredFormSource final : public ZMDeferredValue {
 public:
  // The texts of the parts are moved from (each copy of a text that every request shares counts on
  // the one block that all threads making requests count on).
  StoredFormSource(StoredFormParts&& parts, std::optional<ZMArray> members) {
    auto live = std::make_shared<Live>();
    live->classWord = std::move(parts.classWord);
    live->specName = std::move(parts.specName);
    live->uuidString = std::move(parts.uuidString);
    live->captured = parts.captured;
    live->members = std::move(members);
    live->completeBool = parts.completeBool;
    int deepest = 0;
    bool storable = true;
    if (live->captured) {
      // Room for all, then kept at their number: two allocations rather than one per doubling.
      live->otherServerForms.reserve(live->captured->size());
      std::size_t index = 0;
      std::shared_ptr<ZMValidDelegate> delegate;  // held from one record to the next
      // Both in name order: the registry is walked once beside the records.
      std::optional<ZumbrilValidArrayDictionary::const_iterator> registered;
      if (parts.registry) registered = parts.registry->begin();
      for (const auto& entry : *live->captured) {
        const auto& validValue = entry.second;
        ++index;
        if (!validValue) continue;
        ++live->recordCount;
        const std::shared_ptr<ZumbrilValid>* liveValid = nullptr;
        if (registered) {
          const std::string& name = entry.name();
          auto& at = *registered;
          while (at != parts.registry->end() && at->first < name) ++at;
          if (at != parts.registry->end() && at->first == name && at->second && validValue->madeForValidBool(*at->second)) {
            liveValid = &at->second;
          }
        }
        ZMObject serverForm = liveValid ? validValue->valid_serverFormattedValueObjectWithLiveValid(*liveValid, delegate)
                                        : validValue->valid_serverFormattedValueObject(delegate);
        const bool serverFormIsValueBool = ZMObject::identical(serverForm, validValue->valueObject());
        deepest = std::max(deepest, 2);  // a record, in the array of records
        for (const ZMObject* value :
             std::initializer_list<const ZMObject*>{&validValue->rawValueObject(), &validValue->valueObject(),
                                                    serverFormIsValueBool ? nullptr : &serverForm}) {
          // Both known of a value since it was made: no walk through it. A scalar (most values)
          // is storable and nests nothing: its kind, read in place, says so.
          if (!value) continue;
          const ZMObject::Kind kind = value->kind();
          if (kind != ZMObject::Kind::Array && kind != ZMObject::Kind::Dictionary && kind != ZMObject::Kind::Opaque) {
            continue;
          }
          if (!value->isStorable()) storable = false;
          deepest = std::max(deepest, value->depth() + 2);  // in a record, in the array of records
        }
        if (!serverFormIsValueBool) live->otherServerForms.emplace_back(index - 1, std::move(serverForm));
      }
      live->otherServerForms.shrink_to_fit();
    }
    if (live->members) {
      for (const ZMObject& member : *live->members) {
        if (member.isNil() || !member.isStorable()) storable = false;
        deepest = std::max(deepest, member.depth() + 1);  // in the array of members
      }
    }
    storable_ = storable;
    depth_ = deepest + 1;
    count_ = 2 + (live->specName.isNil() ? 0 : 1) + (live->recordCount == 0 ? 0 : 1) + (live->completeBool ? 1 : 0) +
             (live->members ? 1 : 0);
    live_ = std::move(live);
  }

  ZMObject::Kind kind() const noexcept override { return ZMObject::Kind::Dictionary; }
  // The bytes encoding make()'s dictionary gives, written without making it: from the records
  // while it holds them, else from its bytes, their records turned back from their held shape.
  bool writeEncoding(ZMEncodingWriter& writer) const override {
    const std::shared_ptr<const Live> live = liveParts();
    return live ? writeLive(writer, *live, false) : writeDecoded(writer);
  }
  ZMObject make() const override {
    const std::shared_ptr<const Live> live = liveParts();
    return live ? makeFrom(*live) : decoded();
  }
  std::size_t count() const noexcept override { return count_; }
  bool storable() const noexcept override { return storable_; }
  int depth() const noexcept override { return depth_; }

 private:
  struct Live;

 public:
  // The dictionary's encoding written from the parts, each record in its stored shape or, with
  // heldShapeBool, in its held shape (heldRecordShape's).
  bool writeLive(ZMEncodingWriter& writer, const Live& parts, bool heldShapeBool) const {
    const std::size_t count = (parts.classWord.isNil() ? 0 : 1) + (parts.uuidString.isNil() ? 0 : 1) +
                              (parts.specName.isNil() ? 0 : 1) + (parts.recordCount == 0 ? 0 : 1) +
                              (parts.completeBool ? 1 : 0) + (parts.members ? 1 : 0);
    writer.beginDictionary(count);
    // In make()'s order, each only when make() has it.
    const auto entry = [&writer](std::string_view key, const ZMObject& value) {
      if (value.isNil()) return true;
      writer.key(key);
      return writer.value(value);
    };
    if (!entry("classNameString", parts.classWord) || !entry("uuidString", parts.uuidString) ||
        !entry("netTransactionSpecNameString", parts.specName)) {
      return true;
    }
    if (parts.recordCount > 0) {
      writer.key(kRecordsKey);
      writer.beginArray(parts.recordCount);
      const bool writtenBool = parts.forEachRecord([&](const auto& captured, const ZumbrilValidValue& validValue,
                                                        const ZMObject& serverForm) {
        // The record as persistedDictionaryWithValidParts gives it: its fields in kRecordKeys' order.
        const std::array<const ZMObject*, kRecordKeys.size()> fields{&captured.nameObject(), &serverForm,
                                                                     &validValue.rawValueObject(),
                                                                     &validValue.valueObject(), &validValue.valueDate()};
        if (heldShapeBool) return writeHeldShape(writer, fields);
        writer.beginDictionary(static_cast<std::size_t>(
            std::count_if(fields.begin(), fields.end(), [](const ZMObject* field) { return !field->isNil(); })));
        for (std::size_t field = 0; field < fields.size(); ++field) {
          if (!entry(kRecordKeys[field], *fields[field])) return false;
        }
        writer.end();
        return true;
      });
      if (!writtenBool) return true;
      writer.end();
    }
    if (parts.completeBool && !entry("completeBoolNumber", ZMObject(true))) return true;
    if (parts.members) {
      writer.key("netTransactionPersistedDictionaryArray");
      writer.beginArray(parts.members->size());
      for (const ZMObject& member : *parts.members) {
        if (!writer.value(member)) return true;
      }
      writer.end();
    }
    writer.end();
    return true;
  }
  // A record in its held shape, as heldRecordShape makes it of the record with these fields.
  static bool writeHeldShape(ZMEncodingWriter& writer, const std::array<const ZMObject*, kRecordKeys.size()>& fields) {
    std::int64_t present = 0;
    for (std::size_t field = 0; field < fields.size(); ++field) {
      if (!fields[field]->isNil()) present |= std::int64_t{1} << field;
    }
    const ZMObject& value = *fields[kValueField];
    if (!value.isNil() && !fields[kRawValueField]->isNil() && ZMObject::sameContent(value, *fields[kRawValueField])) {
      present |= kValueIsRawValueBit;
    }
    if (!fields[kServerFormField]->isNil() && !value.isNil() && ZMObject::sameContent(*fields[kServerFormField], value)) {
      present |= kServerFormIsValueBit;
    }
    const auto written = [&](std::size_t field) { return !fields[field]->isNil() && !repeatedField(present, field); };
    std::size_t count = 1;
    for (std::size_t field = 0; field < fields.size(); ++field) count += written(field) ? 1 : 0;
    writer.beginArray(count);
    if (!writer.value(ZMObject(present))) return false;
    for (std::size_t field = 0; field < fields.size(); ++field) {
      if (written(field) && !writer.value(*fields[field])) return false;
    }
    writer.end();
    return true;
  }
  ZMObject makeFrom(const Live& parts) const {
    ZMDictionary stored;
    stored.reserve(6);
    // Distinct keys into an empty dictionary: none is looked for (a nil value adds nothing).
    stored.appendObjectForNewKey(parts.classWord, "classNameString");
    stored.appendObjectForNewKey(parts.uuidString, "uuidString");
    stored.appendObjectForNewKey(parts.specName, "netTransactionSpecNameString");
    ZMArray validValues;
    if (parts.captured) {
      validValues.reserve(parts.recordCount);
      parts.forEachRecord([&](const auto& entry, const ZumbrilValidValue& validValue, const ZMObject& serverForm) {
        // The entry's name is the record's value's name, taken when it was captured.
        validValues.push_back(validValue.persistedDictionaryWithValidParts(entry.nameObject(), serverForm));
        return true;
      });
    }
    if (!validValues.empty()) {
      stored.appendObjectForNewKey(ZMObject(std::move(validValues)), "validValuePersistedDictionaryArray");
    }
    if (parts.completeBool) stored.appendObjectForNewKey(ZMObject(true), "completeBoolNumber");
    if (parts.members) stored.appendObjectForNewKey(ZMObject(*parts.members), "netTransactionPersistedDictionaryArray");
    return ZMObject(std::move(stored));
  }

  // The plain encoding of the dictionary it makes from that captured array, its records in their
  // held shape, when it was made from it and holds it still: nothing for a batch's (which holds
  // its members' own), or for one that cannot be encoded.
  std::optional<std::string> encodedFrom(const std::shared_ptr<const ZumbrilValidValueArrayDictionary>& captured) const {
    if (!storable_ || !captured) return std::nullopt;
    std::shared_ptr<const Live> live;
    {
      std::lock_guard<ZMSpinLock> lock(heldLock_);
      if (!live_ || live_->members || live_->captured != captured) return std::nullopt;
      live = live_;
    }
    // Written straight from the records, as their held shapes' tree would encode.
    return ZMStoreEncoding::encode(ZMObject::deferred(std::make_shared<const HeldShape>(*this, std::move(live))));
  }
  // Lets the records go, keeping that encoding compact (sharing the links' texts) and the links.
  // From then on make() decodes the bytes.
  void holdEncoded(std::string plain, std::shared_ptr<const HeldLinks> links) const {
    // Of its own size: the compact form is written into room for more.
    std::string encoded = ZMStoreEncoding::compact(std::move(plain), links->sharedTexts);
    encoded.shrink_to_fit();
    std::shared_ptr<const Live> letGo;
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    if (!live_) return;  // held already
    // Written once, before live_ is let go: read without the lock by whoever finds it gone.
    encoded_ = std::move(encoded);
    links_ = std::move(links);
    letGo.swap(live_);
  }
  // The records again, from the bytes and the links (in the same order, under the same names);
  // nullptr while it holds the records themselves.
  std::shared_ptr<ZumbrilValidValueArrayDictionary> heldRecords() const;
  std::shared_ptr<const HeldLinks> heldLinks() const {
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    return live_ ? nullptr : links_;
  }

 private:
  // The dictionary with its records in their held shape, for one encoding of it while the source
  // holds these records.
  class HeldShape final : public ZMDeferredValue {
   public:
    HeldShape(const StoredFormSource& source, std::shared_ptr<const Live> live) : source_(source), live_(std::move(live)) {}
    ZMObject::Kind kind() const noexcept override { return ZMObject::Kind::Dictionary; }
    ZMObject make() const override { return withRecordsMapped(source_.makeFrom(*live_), heldRecordShape); }
    std::size_t count() const noexcept override { return source_.count(); }
    bool storable() const noexcept override { return source_.storable(); }
    // A held shape nests as deeply as its record.
    int depth() const noexcept override { return source_.depth(); }
    bool writeEncoding(ZMEncodingWriter& writer) const override { return source_.writeLive(writer, *live_, true); }

   private:
    const StoredFormSource& source_;
    const std::shared_ptr<const Live> live_;
  };

  // What it is made from until it holds its encoding instead.
  struct Live {
    ZMObject classWord;
    ZMObject specName;
    ZMObject uuidString;
    std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured;
    // (position in the captured array, wire form) where the wire form is not the validated value.
    std::vector<std::pair<std::size_t, ZMObject>> otherServerForms;
    std::optional<ZMArray> members;
    std::size_t recordCount = 0;
    bool completeBool = false;

    // Each captured record, with its wire form (the one kept for its place, else its validated
    // value), in order, until visit answers false; false then.
    template <typename Visit>
    bool forEachRecord(Visit&& visit) const {
      auto other = otherServerForms.begin();
      std::size_t index = 0;
      for (const auto& entry : *captured) {
        const auto& validValue = entry.second;
        const bool otherBool = other != otherServerForms.end() && other->first == index;
        ++index;
        if (!validValue) continue;
        const ZMObject& serverForm = otherBool ? (other++)->second : validValue->valueObject();
        if (!visit(entry, *validValue, serverForm)) return false;
      }
      return true;
    }
  };

  // What it is made from, while it holds the records.
  std::shared_ptr<const Live> liveParts() const {
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    return live_;
  }

  // Only once live_ is gone: the plain encoding (with its version byte) of the dictionary in its held shape.
  std::optional<std::string> heldPlain() const {
    if (!encoded_.empty() && static_cast<std::uint8_t>(encoded_.front()) == ZMStoreEncoding::kVersionCompact) {
      return ZMStoreEncoding::expand(encoded_, links_->sharedTexts);
    }
    return encoded_;
  }
  bool writeDecoded(ZMEncodingWriter& writer) const {
    const std::optional<std::string> plain = heldPlain();
    if (!plain) return false;
    std::optional<std::string> encoded = encodingFromHeldShape(*plain);
    if (!encoded) return false;
    writer.encodedValue(*encoded);
    return true;
  }

  // Only once live_ is gone.
  ZMObject decoded() const {
    const std::optional<std::string> plain = heldPlain();
    return plain ? withRecordsMapped(ZMStoreEncoding::decode(*plain), recordFromHeldShape) : ZMObject();
  }

  std::uint32_t count_ = 0;
  int depth_ = 1;
  bool storable_ = true;
  mutable ZMSpinLock heldLock_;
  mutable std::shared_ptr<const Live> live_;  // under heldLock_
  // Set once, under heldLock_, as live_ is let go.
  mutable std::string encoded_;
  mutable std::shared_ptr<const HeldLinks> links_;
};

ZMObject ZumbrilNetTransaction::persistedDictionary() const {
  const auto spec = netTransactionSpec();
  // A kind without a class word has no stored form.
  if (!spec || spec->netTransactionClassNameString().isNil()) return ZMObject();
  return makeStoredForm(
      {spec->netTransactionClassNameString(), ZMObject(uuidString()), netTransactionSpecNameString(),
       validValueArrayDictionary(), completeBool()});
}

ZMObject ZumbrilNetTransaction::storedForm() const {
  const bool completeBool = this->completeBool();
  ZMObject classWord;
  ZMObject specName;
  ZMObject held;
  bool heldBool = false;
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    if (!storedForm_.isNil() && storedFormCompleteBool_ == completeBool) return storedForm_;
    // The class word is read in place: a copy of the spec would count on the block that every
    // request of its kind counts on.
    if (netTransactionSpec_) classWord = netTransactionSpec_->netTransactionClassNameString();
    specName = netTransactionSpecNameString_;
    heldBool = validValueArrayDictionaryHeldEncodedBool_;
    if (heldBool) held = storedForm_;
  }
  if (classWord.isNil()) return ZMObject();
  const std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured = validValueArrayDictionary();
  StoredFormParts parts{std::move(classWord), ZMObject(uuidString()), std::move(specName), captured, completeBool};
  if (captured && !heldBool) {
    if (const auto delegate = netTransactionDelegate()) {
      parts.registry =
          delegate->netTransaction_validArrayDictionary(std::const_pointer_cast<ZumbrilNetTransaction>(shared_from_this()));
    }
  }
  auto source = std::make_shared<const StoredFormSource>(std::move(parts), storedFormMembers());
  // The records are held encoded: so are they in the new form, made from them rebuilt.
  if (!held.isNil()) {
    const auto heldSource = std::static_pointer_cast<const StoredFormSource>(held.deferredSource());
    std::optional<std::string> plain = source->encodedFrom(captured);
    const std::shared_ptr<const HeldLinks> links = heldSource->heldLinks();
    if (!plain || !links) return held;
    source->holdEncoded(std::move(*plain), links);
  }
  ZMObject made = ZMObject::deferred(std::move(source));
  {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    // Held meanwhile: a form made from records read before the hold would replace the only
    // form that still holds them. Made again, now from the held form (a hold is never undone
    // but by new records, so this runs at most once more).
    if (!validValueArrayDictionaryHeldEncodedBool_ || heldBool) {
      storedForm_ = made;
      storedFormCompleteBool_ = completeBool;
      return made;
    }
  }
  return storedForm();
}

void ZumbrilNetTransaction::localValidArrayDictionary_letGo() {
  // A capture still to answer may be of a request-local value.
  if (validValueArrayDictionaryPendingQuantity_ > 0) return;
  const ZumbrilValidArrayDictionaryPointer local = localValidArrayDictionary();
  if (!local) return;
  std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured = validValueArrayDictionary();
  // (name, record answering from its own fields) for each record of a request-local value.
  std::vector<std::pair<ZMObject, std::shared_ptr<ZumbrilValidValue>>> answering;
  if (captured) {
    answering.reserve(local->size());
    std::shared_ptr<ZMValidDelegate> delegate;  // held from one record to the next
    // Both in name order: the records are walked once beside the local values, none looked up.
    auto found = captured->begin();
    for (const auto& [name, localValid] : *local) {
      const std::string_view wanted = name;
      while (found != captured->end() && std::string_view(found->name()) < wanted) ++found;
      if (found == captured->end()) break;
      if (!localValid || !found->second || std::string_view(found->name()) != wanted) continue;
      const std::shared_ptr<ZumbrilValidValue>& record = found->second;
      if (!record->madeForValidBool(*localValid)) continue;
      const ZMObject& nameString = record->valid_nameString();
      answering.emplace_back(
          nameString, record->unlinkedValidValueWithValidParts(nameString, record->valid_serverFormattedValueObject(delegate)));
    }
  }
  // The local values, and the records replaced, are let go after the lock (declared before it).
  ZumbrilValidArrayDictionaryPointer letGo;
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  if (!answering.empty()) {
    // Records replaced meanwhile may still need the values.
    if (validValueArrayDictionary_ != captured) return;
    // Replaced in place when nobody else reads the array (as a rule: it was captured for this
    // request alone), else in a copy (see writableValidValueArrayDictionary).
    captured.reset();
    ZumbrilValidValueArrayDictionary& records = writableValidValueArrayDictionary();
    // Each swapped in: the record it replaces leaves with `answering`.
    for (auto& [nameString, record] : answering) records[nameString.stringValue()].swap(record);
  }
  letGo.swap(localValidArrayDictionary_);
}

namespace {

using Links = std::vector<ZumbrilValidValue::Link>;

// The link a held request keeps of a record: all of it, but the name and wire form of one that
// answers from them unlinked, which are the request's own and are in its stored form.
ZumbrilValidValue::Link heldLink(const ZumbrilValidValue& validValue) {
  ZumbrilValidValue::Link link = validValue.link();
  if (link.linkedValidIdentityNumber == 0) {
    link.validNameString = ZMObject();
    link.validServerFormattedValueObject = ZMObject();
  }
  return link;
}

bool sameLink(const ZumbrilValidValue::Link& a, const ZumbrilValidValue::Link& b) {
  const auto sameObject = [](const ZMObject& x, const ZMObject& y) {
    return ZMObject::identical(x, y) || ZMObject::sameContent(x, y);
  };
  return a.linkedValidIdentityNumber == b.linkedValidIdentityNumber && a.restoredBool == b.restoredBool &&
         !a.valid.owner_before(b.valid) && !b.valid.owner_before(a.valid) &&
         sameObject(a.linkedNameString, b.linkedNameString) && sameObject(a.validNameString, b.validNameString) &&
         sameObject(a.validServerFormattedValueObject, b.validServerFormattedValueObject);
}

// Texts at most this long are shared: names, keys and device readings, not a request's own data.
constexpr std::size_t kLongestSharedText = 64;

// The requests captured alike (most of them) keep one table of links: the few made last are
// looked for first, so that requests of a few shapes queued in turn still share theirs. A new one
// shares the texts of the plain encoding it is made for.
std::shared_ptr<const HeldLinks> sharedLinks(Links links, std::string_view plain) {
  constexpr std::size_t kRecentTables = 8;
  struct Recent {
    std::mutex mutex;
    std::array<std::weak_ptr<const HeldLinks>, kRecentTables> tables;
    std::size_t next = 0;  // the slot the next table made takes
  };
  // Never destroyed: the queues' threads may hold requests while the process exits.
  static Recent* const recent = new Recent();
  {
    std::lock_guard<std::mutex> lock(recent->mutex);
    for (const std::weak_ptr<const HeldLinks>& table : recent->tables) {
      auto found = table.lock();
      if (found && std::equal(found->links.begin(), found->links.end(), links.begin(), links.end(), sameLink)) {
        return found;
      }
    }
  }
  auto made = std::make_shared<const HeldLinks>(
      HeldLinks{std::move(links), ZMStoreEncoding::sharedTexts(plain, kLongestSharedText)});
  std::lock_guard<std::mutex> lock(recent->mutex);
  recent->tables[recent->next] = made;
  recent->next = (recent->next + 1) % kRecentTables;
  return made;
}

// The records again, from the stored form and the links, in the same order and under the same
// names; nullptr when they do not match.
std::shared_ptr<ZumbrilValidValueArrayDictionary> rebuiltRecords(const ZMObject& storedForm, const Links& links) {
  const ZMArray& stored = storedForm.objectForKey("validValuePersistedDictionaryArray").arrayValue();
  if (stored.size() != links.size() || stored.empty()) return nullptr;
  auto rebuilt = std::make_shared<ZumbrilValidValueArrayDictionary>();
  rebuilt->reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const ZMDictionary& record = stored[i].dictionaryValue();
    const ZMObject name = record.objectForKey("validNameString");
    const ZMObject rawValueObject = record.objectForKey("rawValueObject");
    ZMObject valueObject = record.objectForKey("valueObject");
    if (ZMObject::sameContent(valueObject, rawValueObject)) valueObject = rawValueObject;
    ZumbrilValidValue::Link link = links[i];
    if (link.linkedValidIdentityNumber == 0 && link.restoredBool) {
      // Answers from its own name and wire form, as stored.
      link.validNameString = name;
      ZMObject serverForm = record.objectForKey("validServerFormattedValueObject");
      if (ZMObject::sameContent(serverForm, valueObject)) serverForm = valueObject;
      link.validServerFormattedValueObject = std::move(serverForm);
    }
    const bool linkedNameBool = link.linkedValidIdentityNumber != 0 && ZMObject::sameContent(name, link.linkedNameString);
    if (!linkedNameBool && !name.isString()) return nullptr;
    rebuilt->appendInNameOrder(ZumbrilValidValueArrayDictionary::Entry{
        linkedNameBool ? ZMObject() : name,
        ZumbrilValidValue::validValueWithLink(link, rawValueObject, std::move(valueObject), record.objectForKey("valueDate"))});
  }
  return rebuilt;
}

}  // namespace

std::shared_ptr<ZumbrilValidValueArrayDictionary> ZumbrilNetTransaction::StoredFormSource::heldRecords() const {
  {
    std::lock_guard<ZMSpinLock> lock(heldLock_);
    if (live_) return nullptr;
  }
  return rebuiltRecords(decoded(), links_->links);
}

void ZumbrilNetTransaction::validValueArrayDictionary_holdEncoded() {
  // A capture still to answer, or request-local values still held, keep the records.
  if (validValueArrayDictionaryPendingQuantity_ > 0 || localValidArrayDictionary()) return;
  // Held already (or nothing captured): nothing to do, and nothing rebuilt to find that out.
  const std::shared_ptr<const ZumbrilValidValueArrayDictionary> captured = lockedField(validValueArrayDictionary_);
  if (!captured) return;
  const ZMObject form = storedForm();
  const auto source = std::static_pointer_cast<const StoredFormSource>(form.deferredSource());
  if (!source) return;
  Links links;
  links.reserve(captured->size());
  for (const auto& entry : *captured) {
    if (entry.second) links.push_back(heldLink(*entry.second));
  }
  if (links.empty()) return;
  std::optional<std::string> plain = source->encodedFrom(captured);
  if (!plain) return;
  std::shared_ptr<const HeldLinks> shared = sharedLinks(std::move(links), *plain);
  source->holdEncoded(std::move(*plain), std::move(shared));
  std::lock_guard<std::mutex> lock(propertiesMutex_);
  // Changed meanwhile: the records stay (the stored form holds its bytes, which say the same).
  if (validValueArrayDictionary_ != captured || !ZMObject::identical(storedForm_, form)) return;
  validValueArrayDictionary_.reset();
  validValueArrayDictionaryHeldEncodedBool_ = true;
}

std::shared_ptr<const ZumbrilValidValueArrayDictionary> ZumbrilNetTransaction::heldValidValueArrayDictionary(
    const ZMObject& storedForm) {
  const auto source = std::static_pointer_cast<const StoredFormSource>(storedForm.deferredSource());
  return source ? source->heldRecords() : nullptr;
}

void ZumbrilNetTransaction::restoreValidValueArrayDictionary(const ZMObject& persistedDictionary,
                                                             const ZumbrilValidArrayDictionaryPointer& registry) {
  // Each record is bound again to the live value of its name; nothing is pending afterwards.
  std::shared_ptr<ZumbrilValidValueArrayDictionary> restored;
  for (const ZMObject& stored : persistedDictionary.objectForKey("validValuePersistedDictionaryArray").arrayValue()) {
    auto validValue = ZumbrilValidValue::validValueWithPersistedDictionary(stored, registry);
    if (!validValue) continue;
    const ZMObject name = validValue->valid_nameString();
    if (!name.isString()) continue;
    if (!restored) restored = std::make_shared<ZumbrilValidValueArrayDictionary>();
    restored->setValidValue(name, std::move(validValue));
  }
  setValidValueArrayDictionary(std::move(restored));
}

std::shared_ptr<ZumbrilNetTransaction> ZumbrilNetTransaction::netTransactionWithPersistedDictionary(
    const ZMObject& persistedDictionary, const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate,
    bool startBool) {
  if (!netTransactionDelegate) {
    ZumbrilNetTransactionLog::printSiteWarning(kRestoreWithoutDelegateSiteUUID);
    return nullptr;
  }
  const ZMObject classWord = persistedDictionary.objectForKey("classNameString");
  if (isText(classWord, "DictionaryNetTransaction")) {
    // A delegate of another kind is not given: the construction then refuses for want of one.
    return ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithPersistedDictionary(
        persistedDictionary, ZMObject(), nullptr,
        std::dynamic_pointer_cast<ZMDictionaryNetTransactionDelegate>(netTransactionDelegate), startBool);
  }
  if (isText(classWord, "ArrayNetTransaction")) {
    return ZumbrilArrayNetTransaction::arrayNetTransactionWithPersistedDictionary(persistedDictionary,
                                                                                  netTransactionDelegate, startBool);
  }
  return nullptr;
}
