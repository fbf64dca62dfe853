/*
 * Turns a description held as data into a live validated value by dispatching on its kind to the
 * matching factory. Each factory receives the name, the stored key, the default and the delegate;
 * the whitelist, alias table and bounds are passed on only for the kinds that take them. Nothing
 * is checked or kept here, so a field that the chosen kind does not use is silently ignored.
 */
#include "tracker/ZumbrilValidDescription.hpp"

#include "core/ZumbrilValidKinds.hpp"

std::shared_ptr<ZumbrilValid> makeValid(const ZumbrilValidDescription& d,
                                        const std::shared_ptr<ZMValidDelegate>& delegate) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. A new kind needs its own case, or it falls through to the null return.
  switch (d.kind) {
    case ZumbrilValidKind::Array:
      return ZumbrilArrayValid::arrayValidWithNameString(d.nameString, d.legacyUserDefaultKeyNameString,
                                                         d.defaultValueObject, delegate);
    // Like arrays, data and dictionaries, a Bool takes no whitelist, alias table or bounds;
    // setting minimumObject on such a description has no effect.
    case ZumbrilValidKind::Bool:
      return ZumbrilBoolValid::boolValidWithNameString(d.nameString, d.legacyUserDefaultKeyNameString,
                                                       d.defaultValueObject, delegate);
    case ZumbrilValidKind::Data:
      return ZumbrilDataValid::dataValidWithNameString(d.nameString, d.legacyUserDefaultKeyNameString,
                                                       d.defaultValueObject, delegate);
    // Date, Integer, Number and TimeInterval take the full set of constraints. Both bounds have
    // the same type, so keep minimum before maximum: swapping them would still compile.
    case ZumbrilValidKind::Date:
      return ZumbrilDateValid::dateValidWithNameString(d.nameString, d.legacyUserDefaultKeyNameString,
                                                       d.defaultValueObject, d.whitelistValueSet,
                                                       d.interfaceInDictionary, d.minimumObject, d.maximumObject,
                                                       delegate);
    case ZumbrilValidKind::Dictionary:
      return ZumbrilDictionaryValid::dictionaryValidWithNameString(d.nameString, d.legacyUserDefaultKeyNameString,
                                                                   d.defaultValueObject, delegate);
    // Enum and String take a whitelist and an alias table but no bounds, so a range for an enum
    // has to be expressed through its whitelist.
    case ZumbrilValidKind::Enum:
      return ZumbrilEnumNumberValid::enumValidWithNameString(d.nameString, d.legacyUserDefaultKeyNameString,
                                                             d.defaultValueObject, d.whitelistValueSet,
                                                             d.interfaceInDictionary, delegate);
    case ZumbrilValidKind::Integer:
      return ZumbrilIntegerNumberValid::integerValidWithNameString(
          d.nameString, d.legacyUserDefaultKeyNameString, d.defaultValueObject, d.whitelistValueSet,
          d.interfaceInDictionary, d.minimumObject, d.maximumObject, delegate);
    case ZumbrilValidKind::Number:
      return ZumbrilNumberValid::numberValidWithNameString(d.nameString, d.legacyUserDefaultKeyNameString,
                                                           d.defaultValueObject, d.whitelistValueSet,
                                                           d.interfaceInDictionary, d.minimumObject,
                                                           d.maximumObject, delegate);
    case ZumbrilValidKind::String:
      return ZumbrilStringValid::stringValidWithNameString(d.nameString, d.legacyUserDefaultKeyNameString,
                                                           d.defaultValueObject, d.whitelistValueSet,
                                                           d.interfaceInDictionary, delegate);
    case ZumbrilValidKind::TimeInterval:
      return ZumbrilTimeIntervalValid::timeIntervalValidWithNameString(
          d.nameString, d.legacyUserDefaultKeyNameString, d.defaultValueObject, d.whitelistValueSet,
          d.interfaceInDictionary, d.minimumObject, d.maximumObject, delegate);
  }
  // Reached only when kind holds a value that is no enumerator, for example 10 cast to the enum,
  // whose values run from 0 (Array) to 9 (TimeInterval). Callers then get a null pointer rather
  // than an exception.
  return nullptr;
}
