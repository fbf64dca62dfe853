#pragma once
// Types shared across the network layer.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/ZumbrilValidValueArrayDictionary.hpp"
#include "platform/ZMObject.hpp"

class ZumbrilNetTransaction;
class ZumbrilNetTransactionSpec;
class ZumbrilValidValue;

// Specs by name: the table the tracker reads once.
using ZumbrilNetTransactionSpecArrayDictionary =
    std::map<std::string, std::shared_ptr<ZumbrilNetTransactionSpec>, std::less<>>;
