#pragma once
// The types shared by validated values, their captured records and their delegate: the blocks a
// value runs and the registry of values by name.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ZMBlockPool.hpp"
#include "platform/ZMObject.hpp"

class ZumbrilValid;
class ZumbrilValidValue;

// Computes the raw value on demand; runs on the looking-up thread, under the value's lock.
using ZumbrilValidSynchronousCalculatedRawValueObjectBlock =
    std::function<ZMObject(const std::shared_ptr<ZumbrilValid>& valid)>;

// Hands the raw value of an asynchronous calculation back to its value: called once, from any
// thread, at once or later. synchronousBool says whether the answer came without waiting.
using ZumbrilValidRawValueObjectCompletionBlock =
    std::function<void(const std::shared_ptr<ZumbrilValid>& valid, ZMObject rawValueObject, bool synchronousBool)>;

// Starts an asynchronous calculation; runs on the value's serial queue, under the value's lock, and
// must answer through the completion (at once or later) without blocking.
using ZumbrilValidAsynchronousCalculatedRawValueObjectBlock = std::function<void(
    const std::shared_ptr<ZumbrilValid>& valid, ZumbrilValidRawValueObjectCompletionBlock rawValueObjectCompletionBlock)>;

// Receives the record of a lookup: at once (synchronousBool YES) or when an asynchronous calculation
// finishes (its flag). Runs under the value's lock, so it must not block.
using ZumbrilValidGetValidValueCompletionHandlerBlock = std::function<void(
    const std::shared_ptr<ZumbrilValid>& valid, const std::shared_ptr<ZumbrilValidValue>& validValue,
    bool synchronousBool)>;

// Turns a validated value into its wire form; nil when it has none.
using ZumbrilValidServerFormattedValueObjectBlock =
    std::function<ZMObject(const std::shared_ptr<ZumbrilValid>& valid, const ZMObject& validatedValueObject)>;

// Values by name: the tracker's registry and a transaction's request-local values. Lookups take a
// string_view without building a string. Its entries come from the block pool: most are made with a
// request on the host's thread and freed on another once it is delivered.
using ZumbrilValidArrayDictionary =
    std::map<std::string, std::shared_ptr<ZumbrilValid>, std::less<>,
             ZMPoolAllocator<std::pair<const std::string, std::shared_ptr<ZumbrilValid>>>>;
// How a registry is handed out: the owner builds it once and every restore and capture shares it,
// so a transaction's lookups copy one pointer instead of ~100 entries; nullptr is "no registry".
using ZumbrilValidArrayDictionaryPointer = std::shared_ptr<const ZumbrilValidArrayDictionary>;
