#include "net/ZumbrilDictionaryFormat.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "core/ZMStringAdditions.hpp"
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

// Formats up to this many entries find their captured records in one walk.
constexpr std::size_t kWalkedRoom = 64;

bool slotHoldsObject(const BodyObject::Slot& slot) {
  return std::holds_alternative<std::unique_ptr<BodyObject>>(slot) || std::get<ZMObject>(slot).isDictionary();
}

}  // namespace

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
  if (!parsed->empty()) format->dictionaryEntryFormatArray_ = std::move(parsed);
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
  }
  std::lock_guard<std::mutex> lock(registryValidsMutex_);
  registryValids_ = made;
  return made;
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

  // The registry's values by position, while their registry lives: a record made for one of them
  // is formatted through the registry's reference, held once for the body, rather than through a
  // reference of its own to the value (each counts on a block that every thread formatting a
  // body counts on too).
  std::shared_ptr<const RegistryValids> registryValids;
  {
    std::lock_guard<std::mutex> lock(registryValidsMutex_);
    registryValids = registryValids_;
  }
  if (registryValids && registryValids->entries != dictionaryEntryFormatArray_) registryValids.reset();
  const ZumbrilValidArrayDictionaryPointer registry = registryValids ? registryValids->registry.lock() : nullptr;

  const EntryArray& entries = *dictionaryEntryFormatArray_;
  // Most entries write at the top level: room for them at once.
  body->entries.reserve(body->entries.size() + entries.size());
  // The captured record under each position's name, found in one walk of the captured values and
  // the format's names, both in name order, rather than by a search per entry. It is the search's
  // answer when every record is kept under its own name, as a capture keeps them.
  std::array<const std::shared_ptr<ZumbrilValidValue>*, kWalkedRoom> capturedAt{};
  const bool walkedBool = registryValids && validValueArrayDictionary != nullptr && entries.size() <= kWalkedRoom;
  bool ownNamesBool = walkedBool;
  if (walkedBool) {
    for (const auto& entry : *validValueArrayDictionary) {
      if (!entry.second) continue;
      const ZMObject& own = entry.second->valid_nameString();
      if (!ZMObject::identical(own, entry.nameObject()) && !(own == entry.nameObject())) ownNamesBool = false;
    }
    auto captured = validValueArrayDictionary->begin();
    const auto capturedEnd = validValueArrayDictionary->end();
    for (const auto& [name, index] : registryValids->positionsByName) {
      // One comparison per step: the names share long prefixes.
      int order = -1;
      while (captured != capturedEnd && (order = std::string_view(captured->name()).compare(name)) < 0) ++captured;
      if (captured == capturedEnd) break;
      if (order == 0) capturedAt[index] = &captured->second;
    }
  }

  // The captured values' delegate, held from one to the next (most share one).
  std::shared_ptr<ZMValidDelegate> delegate;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    // 1. The captured value the entry names: the one under its name when that is its own name, as
    // the search finds it.
    // Read in place where the walk found it: a copy of each reference would count on blocks that
    // the thread capturing the next requests counts on too.
    const ZumbrilValidValue* captured = nullptr;
    const std::shared_ptr<ZumbrilValidValue>* capturedReference = nullptr;
    std::shared_ptr<ZumbrilValidValue> searched;
    const ZMObject& nameString = entry->valueValidNameString();
    if (ownNamesBool && ZMObject::identical(registryValids->valids[index].first, nameString)) {
      capturedReference = capturedAt[index];
    } else if (!nameString.isNil()) {
      searched = validValueWithNameString(nameString, validValueArrayDictionary);
      if (searched) capturedReference = &searched;
    }
    if (capturedReference) captured = capturedReference->get();
    // 2. The value: the fixed one, else the captured wire form. A key that is not text writes nothing.
    ZMObject value;
    const bool hasKey = entry->keyString().isString();
    if (hasKey && !entry->valueObject().isNil()) {
      value = entry->valueObject();
    } else if (hasKey && captured) {
      const std::shared_ptr<ZumbrilValid>* live = registry ? registryValids->valids[index].second : nullptr;
      value = live && *live && captured->madeForValidBool(**live)
                  ? captured->valid_serverFormattedValueObjectWithLiveValid(*live, delegate)
                  : captured->valid_serverFormattedValueObject(delegate);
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
  return bodyWithStartingMutableDictionary(startingDictionary, validValueArrayDictionary,
                                           inoutWatchedValidValueArrayDictionary,
                                           [&](BodyObject&& body) { return body.appendJSONText(out, level); });
}
