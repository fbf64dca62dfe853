#pragma once
// ZumbrilNetTransactionSpec: one kind of request to the measurement server - its name, the class
// word of the transaction that carries it, its endpoint template, three behaviour flags, its
// request-body format and four completion blocks.
//
// The tracker reads the specs once from the built-in table and sets the completion blocks before any
// transaction exists; afterwards specs are only read, from any thread.

#include <functional>
#include <memory>
#include <mutex>

#include "net/ZumbrilDictionaryFormat.hpp"
#include "net/ZumbrilNetTypes.hpp"
#include "platform/ZMObject.hpp"

class ZumbrilNetTransactionSpec {
 public:
  // Run with the spec, the transaction and the response dictionary (successfully, unsuccessfully),
  // nil (by dropping) or the transport error (with error).
  using CompletionBlock =
      std::function<void(const std::shared_ptr<ZumbrilNetTransactionSpec>& spec,
                         const std::shared_ptr<ZumbrilNetTransaction>& netTransaction, const ZMObject& object)>;

  // nullptr unless the value is a JSON object; otherwise a spec filled from its known keys.
  static std::shared_ptr<ZumbrilNetTransactionSpec> netTransactionSpecWithJSONObject(const ZMObject& jsonObject);
  // The named specs of an array, a later one replacing an earlier one of its name; nullptr when the
  // array yields no named spec.
  static std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary> netTransactionArrayDictionaryWithJSONObjectArray(
      const ZMObject& jsonObjectArray);
  // The same from JSON text; nullptr for nil text, text that is not JSON, or a value that is not an
  // array.
  static std::shared_ptr<ZumbrilNetTransactionSpecArrayDictionary> netTransactionSpecArrayDictionaryWithJSONArrayString(
      const ZMObject& jsonArrayString);

  ZumbrilNetTransactionSpec() = default;
  ZumbrilNetTransactionSpec(const ZumbrilNetTransactionSpec&) = delete;
  ZumbrilNetTransactionSpec& operator=(const ZumbrilNetTransactionSpec&) = delete;

  const ZMObject& nameString() const { return nameString_; }
  void setNameString(ZMObject value) { nameString_ = std::move(value); }
  // "DictionaryNetTransaction" or "ArrayNetTransaction"; nil: the kind's transactions have no stored form.
  const ZMObject& netTransactionClassNameString() const { return netTransactionClassNameString_; }
  void setNetTransactionClassNameString(ZMObject value) { netTransactionClassNameString_ = std::move(value); }
  // URL template in which "{HOSTNAME}" stands for the server host name.
  const ZMObject& endpointString() const { return endpointString_; }
  void setEndpointString(ZMObject value) { endpointString_ = std::move(value); }
  // The flags as read (nil when absent); read them through the resolving operations.
  const ZMObject& updateWatchPropertiesBoolNumber() const { return updateWatchPropertiesBoolNumber_; }
  void setUpdateWatchPropertiesBoolNumber(ZMObject value) { updateWatchPropertiesBoolNumber_ = std::move(value); }
  const ZMObject& requestBodyObjectRequiredBoolNumber() const { return requestBodyObjectRequiredBoolNumber_; }
  void setRequestBodyObjectRequiredBoolNumber(ZMObject value) {
    requestBodyObjectRequiredBoolNumber_ = std::move(value);
  }
  const ZMObject& shouldBeSentWithoutBatchingBoolNumber() const { return shouldBeSentWithoutBatchingBoolNumber_; }
  void setShouldBeSentWithoutBatchingBoolNumber(ZMObject value) {
    shouldBeSentWithoutBatchingBoolNumber_ = std::move(value);
  }
  const std::shared_ptr<ZumbrilDictionaryFormat>& requestBodyDictionaryFormat() const {
    return requestBodyDictionaryFormat_;
  }
  void setRequestBodyDictionaryFormat(std::shared_ptr<ZumbrilDictionaryFormat> value) {
    requestBodyDictionaryFormat_ = std::move(value);
  }
  // Read from the table when present; nothing consults it.
  const std::shared_ptr<ZumbrilDictionaryFormat>& responseBodyDictionaryFormat() const {
    return responseBodyDictionaryFormat_;
  }
  void setResponseBodyDictionaryFormat(std::shared_ptr<ZumbrilDictionaryFormat> value) {
    responseBodyDictionaryFormat_ = std::move(value);
  }

  CompletionBlock requestDidCompleteSuccessfullyBlock() const { return block(kSuccessfully); }
  void setRequestDidCompleteSuccessfullyBlock(CompletionBlock completionBlock) {
    setBlock(kSuccessfully, std::move(completionBlock));
  }
  CompletionBlock requestDidCompleteSuccessfullyByDroppingBlock() const { return block(kByDropping); }
  void setRequestDidCompleteSuccessfullyByDroppingBlock(CompletionBlock completionBlock) {
    setBlock(kByDropping, std::move(completionBlock));
  }
  CompletionBlock requestDidCompleteUnsuccessfullyBlock() const { return block(kUnsuccessfully); }
  void setRequestDidCompleteUnsuccessfullyBlock(CompletionBlock completionBlock) {
    setBlock(kUnsuccessfully, std::move(completionBlock));
  }
  CompletionBlock requestDidCompleteUnsuccessfullyWithErrorBlock() const { return block(kWithError); }
  void setRequestDidCompleteUnsuccessfullyWithErrorBlock(CompletionBlock completionBlock) {
    setBlock(kWithError, std::move(completionBlock));
  }

  // Every "{HOSTNAME}" of the endpoint replaced by the host name (nil counts as empty text); nothing
  // else is substituted. nil without an endpoint.
  ZMObject endpointString_resolvedStringWithHostnameString(const ZMObject& hostnameString) const;

  // The flags with their defaults: update watch values NO, body required YES, never batched NO.
  bool updateWatchPropertiesBoolNumber_resolvedBool() const;
  bool requestBodyObjectRequiredBoolNumber_resolvedBool() const;
  bool shouldBeSentWithoutBatchingBoolNumber_resolvedBool() const;

 private:
  ZMObject nameString_;
  ZMObject netTransactionClassNameString_;
  ZMObject endpointString_;
  ZMObject updateWatchPropertiesBoolNumber_;
  ZMObject requestBodyObjectRequiredBoolNumber_;
  ZMObject shouldBeSentWithoutBatchingBoolNumber_;
  std::shared_ptr<ZumbrilDictionaryFormat> requestBodyDictionaryFormat_;
  std::shared_ptr<ZumbrilDictionaryFormat> responseBodyDictionaryFormat_;

  enum BlockIndex { kSuccessfully, kByDropping, kUnsuccessfully, kWithError, kBlockCount };
  CompletionBlock block(BlockIndex index) const;
  void setBlock(BlockIndex index, CompletionBlock completionBlock);

  // The blocks are set during configuration and read from the transactions' threads afterwards.
  mutable std::mutex blocksMutex_;
  CompletionBlock blocks_[kBlockCount];
};
