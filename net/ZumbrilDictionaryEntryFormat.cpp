/*
 * Parses one body-format entry and later picks the value to capture for it. Parsing checks no
 * types on the five value keys, so a name that is not text is kept and only the lookup turns it
 * into nullptr. The lookup changes nothing in the entry or the dictionaries.
 */
#include "net/ZumbrilDictionaryEntryFormat.hpp"

namespace {

// The boolean of a JSON number or boolean; the fallback for anything else.
bool sourceFlag(const ZMObject& value, bool fallback) { return value.isNumber() ? value.boolValue() : fallback; }

// A missing dictionary, a missing name and a name stored with a null pointer all give nullptr, so
// callers cannot tell them apart.
std::shared_ptr<ZumbrilValid> findValid(const ZumbrilValidArrayDictionary* dictionary, const std::string& name) {
  if (dictionary == nullptr) return nullptr;
  auto found = dictionary->find(name);
  return found == dictionary->end() ? nullptr : found->second;
}

}  // namespace

std::shared_ptr<ZumbrilDictionaryEntryFormat> ZumbrilDictionaryEntryFormat::dictionaryEntryFormatWithJSONDictionary(
    const ZMObject& jsonDictionary) {
  if (jsonDictionary.isNil()) return nullptr;
  auto entry = std::make_shared<ZumbrilDictionaryEntryFormat>();
  entry->subChunkNameStringArray_ = jsonDictionary.objectForKey("subChunkNameStringArray");
  entry->keyString_ = jsonDictionary.objectForKey("keyString");
  entry->valueObject_ = jsonDictionary.objectForKey("valueObject");
  entry->valueValidNameString_ = jsonDictionary.objectForKey("valueValidNameString");
  entry->valueValidPropertyNameString_ = jsonDictionary.objectForKey("valueValidPropertyNameString");
  // An absent key or a text "false" leaves the source allowed; a number 0 or JSON false turns it
  // off.
  entry->valueValidSourceLocalBool_ = sourceFlag(jsonDictionary.objectForKey("valueValidSourceLocalBool"), true);
  entry->valueValidSourceGlobalBool_ = sourceFlag(jsonDictionary.objectForKey("valueValidSourceGlobalBool"), true);
  return entry;
}

std::shared_ptr<ZumbrilValid> ZumbrilDictionaryEntryFormat::valueValidFromLocalValidArrayDictionary(
    const ZumbrilValidArrayDictionary* localValidArrayDictionary,
    const ZumbrilValidArrayDictionary* globalValidArrayDictionary) const {
  // A name that is not text names no value.
  if (!valueValidNameString_.isString()) return nullptr;
  const std::string& name = valueValidNameString_.stringValue();
  if (valueValidSourceLocalBool_) {
    // A null local result falls through to the registry: with both flags true, a name held only
    // there is still found, but with the global flag false it gives nullptr.
    if (auto local = findValid(localValidArrayDictionary, name)) return local;
  }
  if (valueValidSourceGlobalBool_) return findValid(globalValidArrayDictionary, name);
  return nullptr;
}
