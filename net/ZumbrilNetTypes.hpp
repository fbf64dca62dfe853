#pragma once
// Types shared across the network layer.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ZMObject.hpp"

class ZumbrilNetTransaction;
class ZumbrilNetTransactionSpec;
class ZumbrilValidValue;

// Captured values by the name of their validated value.
using ZumbrilValidValueArrayDictionary = std::map<std::string, std::shared_ptr<ZumbrilValidValue>, std::less<>>;

// Specs by name: the table the tracker reads once.
using ZumbrilNetTransactionSpecArrayDictionary =
    std::map<std::string, std::shared_ptr<ZumbrilNetTransactionSpec>, std::less<>>;
