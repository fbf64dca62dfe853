#include "net/ZumbrilDictionaryFormat.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "core/ZMStringAdditions.hpp"
#include "core/ZumbrilValid.hpp"
#include "core/ZumbrilValidValue.hpp"
#include "platform/ZMJSON.hpp"

namespace {

// A JSON object under construction. Its slots hold finished values, or nested objects that later
// entries may still write into; the whole is frozen into one ZMObject at the end. Keys are views:
// into the format's entries, which outlive the body, or into the dictionaries this object keeps.
struct BodyObject {
  using Slot = std::variant<ZMObject, std::unique_ptr<BodyObject>>;
  std::vector<std::pair<std::string_view, Slot>> entries;
  std::vector<ZMObject> keyOwners;  // the dictionaries whose keys the entries view

  static std::unique_ptr<BodyObject> fromDictionary(const ZMObject& dictionaryObject) {
    auto object = std::make_unique<BodyObject>();
    if (!dictionaryObject.isDictionary()) return object;
    object->keepKeysOf(dictionaryObject);
    const ZMDictionary& dictionary = dictionaryObject.dictionaryValue();
    object->entries.reserve(dictionary.size());
    for (const auto& [key, value] : dictionary) object->entries.emplace_back(key, value);
    return object;
  }

  void keepKeysOf(const ZMObject& dictionaryObject) { keyOwners.push_back(dictionaryObject); }

  Slot* find(std::string_view key) {
    for (auto& entry : entries) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }

  // The key must outlive the body (see keepKeysOf).
  void set(std::string_view key, Slot slot) {
    if (Slot* existing = find(key)) {
      *existing = std::move(slot);
    } else {
      entries.emplace_back(key, std::move(slot));
    }
  }

  // The nested object under key, made from a finished dictionary found there or created anew;
  // anything else under the key is replaced.
  BodyObject& child(std::string_view key) {
    Slot* slot = find(key);
    if (slot == nullptr) {
      entries.emplace_back(key, std::make_unique<BodyObject>());
      return *std::get<std::unique_ptr<BodyObject>>(entries.back().second);
    }
    if (auto* nested = std::get_if<std::unique_ptr<BodyObject>>(slot)) return **nested;
    // The new object keeps the finished dictionary (and so its keys) before the slot lets it go.
    *slot = fromDictionary(std::get<ZMObject>(*slot));
    return *std::get<std::unique_ptr<BodyObject>>(*slot);
  }

  // Takes the entries, whose keys are unique already (every write above finds its key first).
  ZMObject freeze() && {
    ZMDictionary dictionary;
    dictionary.reserve(entries.size());
    for (auto& [key, slot] : entries) {
      if (auto* nested = std::get_if<std::unique_ptr<BodyObject>>(&slot)) {
        dictionary.appendObjectForNewKey(std::move(**nested).freeze(), std::string(key));
      } else {
        dictionary.appendObjectForNewKey(std::move(std::get<ZMObject>(slot)), std::string(key));
      }
    }
    return ZMObject(std::move(dictionary));
  }

  // The text freeze() gives to the JSON writer at this level, written from the entries.
  bool appendJSONText(std::string& out, int level) const {
    if (level + 1 > ZMJSON::kMaximumDepth) return false;
    out.push_back('{');
    bool first = true;
    for (const auto& [key, slot] : entries) {
      if (!first) out.push_back(',');
      first = false;
      ZMJSON::appendKey(out, key);
      if (const auto* nested = std::get_if<std::unique_ptr<BodyObject>>(&slot)) {
        if (!(*nested)->appendJSONText(out, level + 1)) return false;
      } else if (!ZMJSON::appendCompact(out, std::get<ZMObject>(slot), level + 1)) {
        return false;
      }
    }
    out.push_back('}');
    return true;
  }
};

// Formats up to this many entries find their captured records in one walk (and are laid out).
constexpr std::size_t kWalkedRoom = ZumbrilDictionaryFormat::kLaidOutEntryCountMaximum;

bool slotHoldsObject(const BodyObject::Slot& slot) {
  return std::holds_alternative<std::unique_ptr<BodyObject>>(slot) || std::get<ZMObject>(slot).isDictionary();
}

// The captured record under each position's name, found in one walk of the captured values and
// the format's names, both in name order, rather than by a search per entry. It is the search's
// answer when every record is kept under its own name, as a capture keeps them (ownNamesBool).
struct WalkedRecords {
  std::array<const std::shared_ptr<ZumbrilValidValue>*, kWalkedRoom> at{};
  bool ownNamesBool = false;
};

void walkCapturedRecords(WalkedRecords& walked, const ZumbrilDictionaryFormat::RegistryValids& registryValids,
                         bool registryHeldBool, const ZumbrilValidValueArrayDictionary& validValueArrayDictionary) {
  walked.ownNamesBool = true;
  const auto& positions = registryValids.positionsByName;
  const auto& walkedPositions = registryValids.walkedPositions;
  const std::size_t positionCount = positions.size();
  std::size_t position = 0;
  for (const auto& entry : validValueArrayDictionary) {
    const ZMObject& nameObject = entry.nameObject();
    // A record captured from a registry value holds that value's name object: its position is
    // known by identity. Otherwise one comparison per step (the names share long prefixes).
    int order = -1;
    while (position < positionCount) {
      const ZMObject& liveName = walkedPositions[position].liveName;
      if (!liveName.isNil() && ZMObject::identical(liveName, nameObject)) {
        order = 0;
        break;
      }
      if ((order = positions[position].first.compare(nameObject.stringValue())) >= 0) break;
      ++position;
    }
    // A record made for the registry's value at one of its positions, while the registry is held,
    // is linked to a live value: its own name is the one it keeps, read with no look at the link
    // (whose count every thread capturing a request writes). The records' names are distinct and in
    // order: the walk goes on past this name's positions.
    bool liveBool = false;
    while (order == 0 && position < positionCount) {
      const std::size_t index = positions[position].second;
      walked.at[index] = &entry.second;
      const std::shared_ptr<ZumbrilValid>* live = registryValids.valids[index].second;
      liveBool = liveBool || (registryHeldBool && entry.second && live && *live && entry.second->madeForValidBool(**live));
      if (!walkedPositions[position++].nameGoesOnBool) break;
    }
    if (!entry.second) continue;
    const ZMObject& own = liveBool ? entry.second->linkedNameString() : entry.second->valid_nameString();
    if (!ZMObject::identical(own, nameObject) && !(own == nameObject)) walked.ownNamesBool = false;
  }
}

// The captured value an entry names: the one under its name when that is its own name, as the
// search finds it. Read in place where the walk found it: a copy of each reference would count on
// blocks that the thread capturing the next requests counts on too. `searched` keeps what a search
// found.
const std::shared_ptr<ZumbrilValidValue>* capturedReferenceAt(
    std::size_t index, const ZMObject& nameString, const ZumbrilDictionaryFormat::RegistryValids* registryValids,
    const WalkedRecords* walked, const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
    std::shared_ptr<ZumbrilValidValue>& searched) {
  if (walked != nullptr && walked->ownNamesBool &&
      ZMObject::identical(registryValids->valids[index].first, nameString)) {
    return walked->at[index];
  }
  if (nameString.isNil()) return nullptr;
  searched = ZumbrilDictionaryFormat::validValueWithNameString(nameString, validValueArrayDictionary);
  return searched ? &searched : nullptr;
}

// The captured record's wire form, asked now: nullptr for none. A record made for the registry's
// value at its position is formatted through the registry's reference (held once for the body)
// rather than through a reference of its own to the value.
const ZMObject* wireFormOf(const ZumbrilValidValue& captured, const std::shared_ptr<ZumbrilValid>* live,
                           std::shared_ptr<ZMValidDelegate>& delegate, ZMObject& formed) {
  if (live != nullptr && *live && captured.madeForValidBool(**live)) {
    return (*live)->serverFormattedValueObjectInPlace(captured.valueObject(), *live, delegate, formed);
  }
  formed = captured.valid_serverFormattedValueObject(delegate);
  return &formed;
}

}  // namespace

// The body's shape, worked out once from the entries when it does not depend on the values: every
// key written at most once in its object, no key also the name of an object on a path, and every
// object made at the first entry that names it. Each key then lands at the place its entry's turn
// gives it, whether or not the entries before wrote anything, so the body is written in that order
// straight from the values, no object built. A format that repeats a key, or merges, has none.
struct ZumbrilDictionaryFormat::BodyLayout {
  enum class Step : std::uint8_t { Open, Value, Close };
  struct Op {
    Step step;
    std::size_t entryIndex;  // Value: the entry written
    std::string_view key;    // Open: the object's name; Value: the entry's key
  };
  std::vector<Op> ops;                     // the top-level object's contents, in writing order
  std::vector<std::string_view> topNames;  // the top level's keys and object names, sorted

  static std::shared_ptr<const BodyLayout> of(const EntryArray& entries);
};

namespace {

// An object of a layout being worked out: its keys and objects in the order they are made.
struct LayoutObject {
  std::string_view name;
  std::vector<std::variant<std::size_t, std::unique_ptr<LayoutObject>>> items;
  std::vector<std::string_view> keys;

  LayoutObject* child(std::string_view childName) {
    for (auto& item : items) {
      if (auto* nested = std::get_if<std::unique_ptr<LayoutObject>>(&item); nested && (*nested)->name == childName) {
        return nested->get();
      }
    }
    return nullptr;
  }
  bool namesBool(std::string_view keyOrName) {
    return std::find(keys.begin(), keys.end(), keyOrName) != keys.end() || child(keyOrName) != nullptr;
  }

  void appendOps(std::vector<ZumbrilDictionaryFormat::BodyLayout::Op>& ops) const {
    using Step = ZumbrilDictionaryFormat::BodyLayout::Step;
    for (const auto& item : items) {
      if (const auto* nested = std::get_if<std::unique_ptr<LayoutObject>>(&item)) {
        ops.push_back({Step::Open, 0, (*nested)->name});
        (*nested)->appendOps(ops);
        ops.push_back({Step::Close, 0, {}});
      } else {
        ops.push_back({Step::Value, std::get<std::size_t>(item), {}});
      }
    }
  }
};

}  // namespace

std::shared_ptr<const ZumbrilDictionaryFormat::BodyLayout> ZumbrilDictionaryFormat::BodyLayout::of(
    const EntryArray& entries) {
  if (entries.size() > kWalkedRoom) return nullptr;
  LayoutObject top;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (!entry) return nullptr;
    LayoutObject* target = &top;
    for (const ZMObject& name : entry->subChunkNameStringArray().arrayValue()) {
      if (!name.isString()) continue;
      const std::string_view childName = name.stringValue();
      // A path through a key written before replaces what it wrote, if anything: not a fixed shape.
      if (std::find(target->keys.begin(), target->keys.end(), childName) != target->keys.end()) return nullptr;
      LayoutObject* child = target->child(childName);
      if (child == nullptr) {
        auto made = std::make_unique<LayoutObject>();
        made->name = childName;
        child = made.get();
        target->items.emplace_back(std::move(made));
      }
      target = child;
    }
    if (!entry->keyString().isString()) continue;
    const std::string_view key = entry->keyString().stringValue();
    if (target->namesBool(key)) return nullptr;
    target->keys.push_back(key);
    target->items.emplace_back(index);
  }
  auto layout = std::make_shared<BodyLayout>();
  top.appendOps(layout->ops);
  for (const auto& item : top.items) {
    if (const auto* nested = std::get_if<std::unique_ptr<LayoutObject>>(&item)) {
      layout->topNames.push_back((*nested)->name);
    } else {
      layout->topNames.push_back(entries[std::get<std::size_t>(item)]->keyString().stringValue());
    }
  }
  std::sort(layout->topNames.begin(), layout->topNames.end());
  return layout;
}

void ZumbrilDictionaryFormat::setDictionaryEntryFormatArray(std::shared_ptr<const EntryArray> entries) {
  dictionaryEntryFormatArray_ = std::move(entries);
  bodyLayout_ = dictionaryEntryFormatArray_ ? BodyLayout::of(*dictionaryEntryFormatArray_) : nullptr;
}

std::shared_ptr<ZumbrilDictionaryFormat> ZumbrilDictionaryFormat::dictionaryFormatWithJSONObject(
    const ZMObject& jsonObject) {
  if (!jsonObject.isDictionary()) return nullptr;
  auto format = std::make_shared<ZumbrilDictionaryFormat>();
  const ZMObject entries = jsonObject.objectForKey("dictionaryEntryFormatArray");
  auto parsed = std::make_shared<EntryArray>();
  for (const ZMObject& element : entries.arrayValue()) {
    if (!element.isDictionary()) continue;
    parsed->push_back(ZumbrilDictionaryEntryFormat::dictionaryEntryFormatWithJSONDictionary(element));
  }
  if (!parsed->empty()) format->setDictionaryEntryFormatArray(std::move(parsed));
  return format;
}

std::shared_ptr<ZumbrilDictionaryFormat> ZumbrilDictionaryFormat::dictionaryFormatWithJSONDictionaryString(
    const ZMObject& jsonText) {
  if (!jsonText.isString()) return nullptr;
  return dictionaryFormatWithJSONObject(jsonObject(jsonText.stringValue()));
}

std::shared_ptr<const ZumbrilDictionaryFormat::RegistryValids> ZumbrilDictionaryFormat::registryValids(
    const ZumbrilValidArrayDictionaryPointer& registry) const {
  if (!registry || !dictionaryEntryFormatArray_) return nullptr;
  const auto sameRegistry = [&registry](const RegistryValids& found) {
    return !found.registry.owner_before(registry) && !registry.owner_before(found.registry);
  };
  {
    std::lock_guard<std::mutex> lock(registryValidsMutex_);
    if (registryValids_ && sameRegistry(*registryValids_) && registryValids_->entries == dictionaryEntryFormatArray_) {
      return registryValids_;
    }
  }
  auto made = std::make_shared<RegistryValids>();
  made->registry = registry;
  made->entries = dictionaryEntryFormatArray_;
  made->valids.reserve(made->entries->size());
  for (const auto& entry : *made->entries) {
    const ZMObject& name = entry->valueValidNameString();
    const std::shared_ptr<ZumbrilValid>* valid = nullptr;
    if (name.isString()) {
      const auto found = registry->find(name.stringValue());
      if (found != registry->end()) valid = &found->second;
    }
    made->valids.emplace_back(name, valid);
  }
  for (std::size_t index = 0; index < made->valids.size(); ++index) {
    const ZMObject& name = made->valids[index].first;
    if (name.isString()) made->positionsByName.emplace_back(name.stringValue(), index);
  }
  std::sort(made->positionsByName.begin(), made->positionsByName.end());
  made->nameRanks.assign(made->valids.size(), RegistryValids::kNoRank);
  for (std::size_t at = 0; at < made->positionsByName.size(); ++at) {
    const auto& [name, index] = made->positionsByName[at];
    if (at == 0 || name != made->positionsByName[at - 1].first) ++made->rankCount;
    // Past the last rank a name stays unranked.
    const std::size_t rank = made->rankCount - 1;
    if (rank < RegistryValids::kNoRank) made->nameRanks[index] = static_cast<std::uint16_t>(rank);
    const std::shared_ptr<ZumbrilValid>* live = made->valids[index].second;
    ZMObject liveName = live && *live ? (*live)->nameString() : ZMObject();
    made->walkedPositions.push_back(
        {liveName.isString() && liveName.stringValue() == name ? std::move(liveName) : ZMObject(),
         at + 1 < made->positionsByName.size() && made->positionsByName[at + 1].first == name});
  }
  std::lock_guard<std::mutex> lock(registryValidsMutex_);
  registryValids_ = made;
  return made;
}

std::pair<std::shared_ptr<const ZumbrilDictionaryFormat::RegistryValids>, ZumbrilValidArrayDictionaryPointer>
ZumbrilDictionaryFormat::heldRegistryValids() const {
  std::shared_ptr<const RegistryValids> registryValids;
  {
    std::lock_guard<std::mutex> lock(registryValidsMutex_);
    registryValids = registryValids_;
  }
  if (!registryValids || registryValids->entries != dictionaryEntryFormatArray_) return {};
  ZumbrilValidArrayDictionaryPointer registry = registryValids->registry.lock();
  return {std::move(registryValids), std::move(registry)};
}

const std::pair<std::shared_ptr<const ZumbrilDictionaryFormat::RegistryValids>, ZumbrilValidArrayDictionaryPointer>&
ZumbrilBodyTextRun::heldRegistryValids(const ZumbrilDictionaryFormat& format) {
  // The entries are compared too: held here, they cannot be another format's at the same address.
  if (format_ != &format || entries_ != format.dictionaryEntryFormatArray()) {
    held_ = format.heldRegistryValids();
    format_ = &format;
    entries_ = format.dictionaryEntryFormatArray();
  }
  return held_;
}

std::shared_ptr<ZumbrilValidValue> ZumbrilDictionaryFormat::validValueWithNameString(
    const ZMObject& nameString, const ZumbrilValidValueArrayDictionary* validValueArrayDictionary) {
  if (!nameString.isString() || validValueArrayDictionary == nullptr) return nullptr;
  // Captured values are kept under their value's name, so the direct lookup is the scan's answer
  // whenever it agrees with the record's own name.
  auto found = validValueArrayDictionary->find(nameString.stringValue());
  if (found != validValueArrayDictionary->end() && found->second && found->second->valid_nameString() == nameString) {
    return found->second;
  }
  for (const auto& [name, validValue] : *validValueArrayDictionary) {
    if (validValue && validValue->valid_nameString() == nameString) return validValue;
  }
  return nullptr;
}

template <class Finish>
auto ZumbrilDictionaryFormat::bodyWithStartingMutableDictionary(
    const ZMObject& startingDictionary, const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
    ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary, Finish&& finish) const {
  std::unique_ptr<BodyObject> body = BodyObject::fromDictionary(startingDictionary);
  if (!dictionaryEntryFormatArray_) return finish(std::move(*body));

  // The registry's values by position, while their registry lives, held once for the body.
  const auto [registryValids, registry] = heldRegistryValids();

  const EntryArray& entries = *dictionaryEntryFormatArray_;
  // Most entries write at the top level: room for them at once.
  body->entries.reserve(body->entries.size() + entries.size());
  WalkedRecords walked;
  const bool walkedBool = registryValids && validValueArrayDictionary != nullptr && entries.size() <= kWalkedRoom;
  if (walkedBool) walkCapturedRecords(walked, *registryValids, registry != nullptr, *validValueArrayDictionary);

  // The captured values' delegate, held from one to the next (most share one).
  std::shared_ptr<ZMValidDelegate> delegate;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    // 1. The captured value the entry names.
    std::shared_ptr<ZumbrilValidValue> searched;
    const std::shared_ptr<ZumbrilValidValue>* capturedReference =
        capturedReferenceAt(index, entry->valueValidNameString(), registryValids.get(), walkedBool ? &walked : nullptr,
                            validValueArrayDictionary, searched);
    const ZumbrilValidValue* captured = capturedReference ? capturedReference->get() : nullptr;
    // 2. The value: the fixed one, else the captured wire form. A key that is not text writes nothing.
    ZMObject value;
    const bool hasKey = entry->keyString().isString();
    if (hasKey && !entry->valueObject().isNil()) {
      value = entry->valueObject();
    } else if (hasKey && captured) {
      ZMObject formed;
      const ZMObject* answer = wireFormOf(*captured, registry ? registryValids->valids[index].second : nullptr,
                                          delegate, formed);
      if (answer == &formed) {
        value = std::move(formed);
      } else if (answer != nullptr) {
        value = *answer;
      }
    }
    // 3. The target: walk (and create) the path, also for an entry that writes nothing.
    BodyObject* target = body.get();
    for (const ZMObject& name : entry->subChunkNameStringArray().arrayValue()) {
      if (name.isString()) target = &target->child(name.stringValue());
    }
    // 4. No value: nothing written, nothing recorded.
    if (value.isNil()) continue;
    const std::string_view key = entry->keyString().stringValue();
    BodyObject::Slot* existing = target->find(key);
    if (value.isDictionary() && existing != nullptr && slotHoldsObject(*existing)) {
      // 5. Merge into the object already there; it stays where it is.
      BodyObject& into = target->child(key);
      into.keepKeysOf(value);
      for (const auto& [mergedKey, mergedValue] : value.dictionaryValue()) into.set(mergedKey, mergedValue);
    } else if (existing != nullptr) {
      // 6. Store, replacing what was there (found above: the key is not looked up again).
      *existing = std::move(value);
    } else {
      target->entries.emplace_back(key, std::move(value));
    }
    // 7. Record the captured value that was written.
    if (captured && inoutWatchedValidValueArrayDictionary != nullptr) {
      const ZMObject name = captured->valid_nameString();
      if (name.isString()) inoutWatchedValidValueArrayDictionary->setValidValue(name, *capturedReference);
    }
  }
  return finish(std::move(*body));
}

ZMObject ZumbrilDictionaryFormat::mutableDictionaryWithStartingMutableDictionary(
    const ZMObject& startingDictionary, const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
    ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary) const {
  return bodyWithStartingMutableDictionary(startingDictionary, validValueArrayDictionary,
                                           inoutWatchedValidValueArrayDictionary,
                                           [](BodyObject&& body) { return std::move(body).freeze(); });
}

bool ZumbrilDictionaryFormat::appendJSONTextWithStartingMutableDictionary(
    std::string& out, int level, const ZMObject& startingDictionary,
    const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
    ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary) const {
  // A starting object of texts is written by the layout.
  std::vector<StartingText> startingTexts;
  bool textsBool = startingDictionary.isNil() || startingDictionary.isDictionary();
  if (startingDictionary.isDictionary()) {
    for (const auto& [key, value] : startingDictionary.dictionaryValue()) {
      if (!value.isString()) {
        textsBool = false;
        break;
      }
      startingTexts.push_back({key, value.stringValue()});
    }
  }
  if (textsBool) {
    ZumbrilBodyTextRun run;
    if (const std::optional<bool> written = appendJSONTextByLayout(
            out, level, startingTexts, validValueArrayDictionary, inoutWatchedValidValueArrayDictionary, run)) {
      return *written;
    }
  }
  return bodyWithStartingMutableDictionary(startingDictionary, validValueArrayDictionary,
                                           inoutWatchedValidValueArrayDictionary,
                                           [&](BodyObject&& body) { return body.appendJSONText(out, level); });
}

bool ZumbrilDictionaryFormat::appendJSONTextWithStartingTexts(
    std::string& out, int level, std::span<const StartingText> startingTexts,
    const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
    ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary, ZumbrilBodyTextRun& run) const {
  if (const std::optional<bool> written = appendJSONTextByLayout(
          out, level, startingTexts, validValueArrayDictionary, inoutWatchedValidValueArrayDictionary, run)) {
    return *written;
  }
  ZMDictionary starting;
  for (const StartingText& text : startingTexts) starting.setObject(ZMObject(std::string(text.text)), std::string(text.key));
  return bodyWithStartingMutableDictionary(ZMObject(std::move(starting)), validValueArrayDictionary,
                                           inoutWatchedValidValueArrayDictionary,
                                           [&](BodyObject&& body) { return body.appendJSONText(out, level); });
}

std::optional<bool> ZumbrilDictionaryFormat::appendJSONTextByLayout(
    std::string& out, int level, std::span<const StartingText> startingTexts,
    const ZumbrilValidValueArrayDictionary* validValueArrayDictionary,
    ZumbrilValidValueArrayDictionary* inoutWatchedValidValueArrayDictionary, ZumbrilBodyTextRun& run) const {
  const BodyLayout* layout = bodyLayout_.get();
  if (layout == nullptr || !dictionaryEntryFormatArray_) return std::nullopt;
  // A starting key that an entry writes too, or names an object, is replaced or merged: built.
  for (const StartingText& starting : startingTexts) {
    if (std::binary_search(layout->topNames.begin(), layout->topNames.end(), starting.key)) return std::nullopt;
  }
  const auto& [registryValids, registry] = run.heldRegistryValids(*this);
  const EntryArray& entries = *dictionaryEntryFormatArray_;
  WalkedRecords walked;
  const bool walkedBool = registryValids && validValueArrayDictionary != nullptr;
  if (walkedBool) walkCapturedRecords(walked, *registryValids, registry != nullptr, *validValueArrayDictionary);

  // Every entry's value first, in the entries' order, as the builder asks them: the fixed one, or
  // the captured wire form (nullptr: nothing written). Read in place, not copied.
  auto& values = run.values_;
  std::fill_n(values.begin(), entries.size(), nullptr);
  auto& formed = run.formed_;
  std::shared_ptr<ZMValidDelegate> delegate;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = *entries[index];
    if (!entry.keyString().isString()) continue;
    std::shared_ptr<ZumbrilValidValue> searched;
    const std::shared_ptr<ZumbrilValidValue>* capturedReference =
        capturedReferenceAt(index, entry.valueValidNameString(), registryValids.get(), walkedBool ? &walked : nullptr,
                            validValueArrayDictionary, searched);
    const ZumbrilValidValue* captured = capturedReference ? capturedReference->get() : nullptr;
    const ZMObject* value = nullptr;
    if (!entry.valueObject().isNil()) {
      value = &entry.valueObject();
    } else if (captured) {
      value = wireFormOf(*captured, registry ? registryValids->valids[index].second : nullptr, delegate,
                         formed[index]);
    }
    if (value == nullptr || value->isNil()) continue;
    values[index] = value;
    // The captured value that was written is recorded.
    if (captured && inoutWatchedValidValueArrayDictionary != nullptr) {
      const ZMObject& name = captured->valid_nameString();
      if (name.isString()) inoutWatchedValidValueArrayDictionary->setValidValue(name, *capturedReference);
    }
  }

  // Then the text, in the layout's order: the starting texts, then each object's keys as made.
  if (level + 1 > ZMJSON::kMaximumDepth) return false;
  out.push_back('{');
  bool first = true;
  for (const StartingText& starting : startingTexts) {
    if (!first) out.push_back(',');
    first = false;
    ZMJSON::appendKey(out, starting.key);
    ZMJSON::appendString(out, starting.text);
  }
  int depth = 0;  // of the object being written, below the top
  for (const BodyLayout::Op& op : layout->ops) {
    switch (op.step) {
      case BodyLayout::Step::Open:
        if (!first) out.push_back(',');
        ZMJSON::appendKey(out, op.key);
        if (level + depth + 2 > ZMJSON::kMaximumDepth) return false;
        ++depth;
        out.push_back('{');
        first = true;
        break;
      case BodyLayout::Step::Value: {
        const ZMObject* value = values[op.entryIndex];
        if (value == nullptr) break;
        if (!first) out.push_back(',');
        first = false;
        ZMJSON::appendKey(out, entries[op.entryIndex]->keyString().stringValue());
        if (!ZMJSON::appendCompact(out, *value, level + depth + 1)) return false;
        break;
      }
      case BodyLayout::Step::Close:
        out.push_back('}');
        --depth;
        first = false;
        break;
    }
  }
  out.push_back('}');
  return true;
}
