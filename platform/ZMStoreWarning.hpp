#pragma once
// The store's warnings go straight to the console: the platform layer has no logger of its own.

#include <string>
#include <string_view>

#include "platform/ZMConsole.hpp"

inline void ZMStoreWarning(std::string_view message) {
  std::string record = "ZMUserDefaults WARNING: ";
  record += message;
  ZMConsole::write(record);
}
