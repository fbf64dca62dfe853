/*
 * Turns a JSON table of transaction specs into spec objects keyed by name, and answers questions
 * about each one. Text goes through the array-string factory to the array factory, which builds
 * each spec with the single-object factory. Flags keep their absent state after parsing, and the
 * resolved getters apply the defaults when asked. Completion blocks are set and read separately
 * under a mutex, while the parsed fields are read here without one.
 */
#include "net/ZumbrilNetTransactionSpec.hpp"

#include "core/ZMStringAdditions.hpp"

namespace {

constexpr std::string_view kHostnamePlaceholder = "{HOSTNAME}";

// A flag read from the table: a number or boolean, or absent. The other kinds read as absent.
ZMObject flagNumber(const ZMObject& value) { return value.isNumber() ? value : ZMObject(); }

// Only an absent flag takes the fallback; a stored false stays false even where the fallback is
// true.
bool resolvedFlag(const ZMObject& flag, bool fallback) { return flag.isNil() ? fallback : flag.boolValue(); }

}  // namespace

std::shared_ptr<ZumbrilNetTransactionSpec> ZumbrilNetTransactionSpec::netTransactionSpecWithJSONObject(
    const ZMObject& jsonObject) {
  // Only the outer shape is checked here: a dictionary with missing keys still gives a spec, and
  // the name is checked by the array factory.
  if (!jsonObject.isDictionary()) return nullptr;
  auto spec = std::make_shared<ZumbrilNetTransactionSpec>();
  spec->nameString_ = jsonObject.objectForKey("nameString");
  spec->netTransactionClassNameString_ = jsonObject.objectForKey("netTransactionClassNameString");
  spec->endpointString_ = jsonObject.objectForKey("endpointString");
  spec->updateWatchPropertiesBoolNumber_ = flagNumber(jsonObject.objectForKey("updateWatchPropertiesBool"));
  spec->requestBodyDictionaryFormat_ =
      ZumbrilDictionaryFormat::dictionaryFormatWithJSONObject(jsonObject.objectForKey("requestBodyDictionaryFormat"));
  spec->responseBodyDictionaryFormat_ =
      ZumbrilDictionaryFormat::dictionaryFormatWithJSONObject(jsonObject.objectForKey("responseBodyDictionaryFormat"));
  spec->requestBodyObjectRequiredBoolNumber_ = flagNumber(jsonObject.objectForKey("requestBodyObjectRequiredBool"));
  spec->shouldBeSentWithoutBatchingBoolNumber_ = flagNumber(jsonObject.objectForKey("shouldBeSentWithoutBatchingBool"));
  return spec;
}

std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary>
ZumbrilNetTransactionSpec::netTransactionArrayDictionaryWithJSONObjectArray(const ZMObject& jsonObjectArray) {
  // Stays nullptr until the first usable element, so an empty array, or one with no usable spec,
  // gives nullptr and not an empty dictionary. When two specs share a name, the later one replaces
  // the earlier.
  std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary> dictionary;
  for (const ZMObject& element : jsonObjectArray.arrayValue()) {
    auto spec = netTransactionSpecWithJSONObject(element);
    // Specs are keyed by name, so a name that is not text is refused.
    if (!spec || !spec->nameString_.isString()) continue;
    if (!dictionary) dictionary = std::make_shared<ZumbrilNetTransactionSpecArrayDictionary>();
    (*dictionary)[spec->nameString_.stringValue()] = std::move(spec);
  }
  return dictionary;
}

std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary>
ZumbrilNetTransactionSpec::netTransactionSpecArrayDictionaryWithJSONArrayString(const ZMObject& jsonArrayString) {
  if (!jsonArrayString.isString()) return nullptr;
  const ZMObject array = jsonObject(jsonArrayString.stringValue());
  if (!array.isArray()) return nullptr;
  return netTransactionArrayDictionaryWithJSONObjectArray(array);
}

// Returns a copy made under the lock, so the caller runs the block after the lock is released.
ZumbrilNetTransactionSpec::CompletionBlock ZumbrilNetTransactionSpec::block(BlockIndex index) const {
  std::lock_guard<std::mutex> lock(blocksMutex_);
  return blocks_[index];
}

void ZumbrilNetTransactionSpec::setBlock(BlockIndex index, CompletionBlock completionBlock) {
  std::lock_guard<std::mutex> lock(blocksMutex_);
  blocks_[index] = std::move(completionBlock);
}

ZMObject ZumbrilNetTransactionSpec::endpointString_resolvedStringWithHostnameString(
    const ZMObject& hostnameString) const {
  if (!endpointString_.isString()) return ZMObject();
  const std::string& hostname = hostnameString.stringValue();  // empty for nil
  const std::string& endpoint = endpointString_.stringValue();
  std::string resolved;
  resolved.reserve(endpoint.size() + hostname.size());
  std::size_t from = 0;
  // The search resumes in the endpoint after each placeholder, so a hostname that itself contains
  // the placeholder is not expanded again. With "a{HOSTNAME}b" and "xy", at is 1 and from becomes
  // 11, giving "axyb".
  for (std::size_t at = endpoint.find(kHostnamePlaceholder); at != std::string::npos;
       at = endpoint.find(kHostnamePlaceholder, from)) {
    resolved.append(endpoint, from, at - from);
    resolved += hostname;
    from = at + kHostnamePlaceholder.size();
  }
  // Adds the tail, or the whole endpoint when it holds no placeholder.
  resolved.append(endpoint, from, std::string::npos);
  return ZMObject(std::move(resolved));
}

bool ZumbrilNetTransactionSpec::updateWatchPropertiesBoolNumber_resolvedBool() const {
  return resolvedFlag(updateWatchPropertiesBoolNumber_, false);
}

bool ZumbrilNetTransactionSpec::requestBodyObjectRequiredBoolNumber_resolvedBool() const {
  // Unlike the other two flags, this one counts as true when absent.
  return resolvedFlag(requestBodyObjectRequiredBoolNumber_, true);
}

bool ZumbrilNetTransactionSpec::shouldBeSentWithoutBatchingBoolNumber_resolvedBool() const {
  return resolvedFlag(shouldBeSentWithoutBatchingBoolNumber_, false);
}
