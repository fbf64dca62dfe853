/*
 * Compares a spec name, exactly and with case, against a fixed list; a name not on it makes
 * isHeldKindBool answer true.
 */
#include "net/ZumbrilNetTransactionKinds.hpp"

#include <string_view>

namespace ZumbrilNetTransactionKinds {

bool isMadeAgainByStartUpTaskBool(const ZMObject& netTransactionSpecNameString) {
  // Nil or a non-string has no text to compare, so it counts as held.
  if (!netTransactionSpecNameString.isString()) return false;
  const std::string_view name = netTransactionSpecNameString.stringValue();
  return name == "InitNetTransaction" || name == "InitialNetTransaction" || name == "GetAttributionNetTransaction" ||
         name == "UpdateNetTransaction";
}

}  // namespace ZumbrilNetTransactionKinds
