/*
 * Builds typed values that already hold their data, so that a test can hand them straight to a
 * request or a lookup. A test makes a delegate, passes it to ZMTestValues, and gathers the values
 * it makes with makeValidArrayDictionary. That registry can be given to a request, or put into the
 * test delegate, which then hands it out to values that ask. Values made by one ZMTestValues get
 * the same shared delegate, so a change to it affects the answers they get from then on.
 */
#pragma once
// Validated values for tests of the network layer: a delegate that plays the tracker's part
// (permission, storage keys, registry) and makers of typed values holding fixed values.

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/ZMValidDelegate.hpp"
#include "core/ZumbrilArrayValid.hpp"
#include "core/ZumbrilBoolValid.hpp"
#include "core/ZumbrilDataValid.hpp"
#include "core/ZumbrilDateValid.hpp"
#include "core/ZumbrilDictionaryValid.hpp"
#include "core/ZumbrilIntegerNumberValid.hpp"
#include "core/ZumbrilNumberValid.hpp"
#include "core/ZumbrilStringValid.hpp"
#include "core/ZumbrilTimeIntervalValid.hpp"
#include "core/ZumbrilValidValue.hpp"

// Each answer is worked out from the public fields at the moment of the call and nothing is
// cached, so a test can change a field between two steps and see the effect at once.
class ZMTestValidDelegate : public ZMValidDelegate {
 public:
  // Names whose values the delegate does not permit.
  std::set<std::string> refusedNames;
  // Stored keys are "test." followed by the base name.
  std::string keyPrefix = "test.";
  // Null until a test sets it. It is handed out as it stands, so a value that asks earlier gets a
  // null pointer.
  ZumbrilValidArrayDictionaryPointer registry;

  // The name must match exactly: with refusedNames holding "a", a value named "a" is refused while
  // "A" and "b" are permitted. An empty set permits everything.
  bool valid_permittedToCalculateOrSendBool(const std::shared_ptr<ZumbrilValid>& valid) override {
    return refusedNames.count(valid->nameString().stringValue()) == 0;
  }
  // A base of "id" gives "test.id". A base that is not a string, nil included, gives nil and not
  // the bare prefix.
  ZMObject valid_trackerUserDefaultKeyNameStringWithBaseKeyNameString(const ZMObject& base) override {
    return base.isString() ? ZMObject(keyPrefix + base.stringValue()) : ZMObject();
  }
  ZumbrilValidArrayDictionaryPointer valid_validArrayDictionary(const std::shared_ptr<ZumbrilValid>&) override {
    return registry;
  }
};

// Values holding a fixed value, each made with the delegate.
class ZMTestValues {
 public:
  // Shares ownership of the delegate. A test that wants to alter it later must keep its own
  // pointer, as this class gives none back.
  explicit ZMTestValues(std::shared_ptr<ZMValidDelegate> delegate) : delegate_(std::move(delegate)) {}

  // Only the name and the delegate reach the factory. The optional arguments between them stay
  // empty, so the value under test carries no settings beyond these.
  std::shared_ptr<ZumbrilValid> string(const ZMObject& name, const ZMObject& value) const {
    return holding(
        ZumbrilStringValid::stringValidWithNameString(name, nullptr, nullptr, std::nullopt, std::nullopt, delegate_),
        value);
  }
  std::shared_ptr<ZumbrilValid> number(const ZMObject& name, const ZMObject& value) const {
    return holding(ZumbrilNumberValid::numberValidWithNameString(name, nullptr, nullptr, std::nullopt, std::nullopt,
                                                                 nullptr, nullptr, delegate_),
                   value);
  }
  std::shared_ptr<ZumbrilValid> integer(const ZMObject& name, const ZMObject& value) const {
    return holding(ZumbrilIntegerNumberValid::integerValidWithNameString(name, nullptr, nullptr, std::nullopt,
                                                                         std::nullopt, nullptr, nullptr, delegate_),
                   value);
  }
  std::shared_ptr<ZumbrilValid> seconds(const ZMObject& name, const ZMObject& value) const {
    return holding(ZumbrilTimeIntervalValid::timeIntervalValidWithNameString(name, nullptr, nullptr, std::nullopt,
                                                                             std::nullopt, nullptr, nullptr, delegate_),
                   value);
  }
  std::shared_ptr<ZumbrilValid> date(const ZMObject& name, double secondsSince1970) const {
    return holding(ZumbrilDateValid::dateValidWithNameString(name, nullptr, nullptr, std::nullopt, std::nullopt,
                                                             nullptr, nullptr, delegate_),
                   ZMObject::date(secondsSince1970));
  }
  // No default, as the tracker's own request values have none.
  std::shared_ptr<ZumbrilValid> boolean(const ZMObject& name, bool value) const {
    return holding(ZumbrilBoolValid::boolValidWithNameString(name, nullptr, nullptr, delegate_), value);
  }
  // The view may contain zero bytes, but one made from a plain literal ends at the first of them,
  // so give such data with an explicit length.
  std::shared_ptr<ZumbrilValid> data(const ZMObject& name, std::string_view bytes) const {
    return holding(ZumbrilDataValid::dataValidWithNameString(name, nullptr, nullptr, delegate_), ZMObject::data(bytes));
  }
  std::shared_ptr<ZumbrilValid> dictionary(const ZMObject& name, const ZMObject& value) const {
    return holding(ZumbrilDictionaryValid::dictionaryValidWithNameString(name, nullptr, nullptr, delegate_), value);
  }
  std::shared_ptr<ZumbrilValid> array(const ZMObject& name, const ZMObject& value) const {
    return holding(ZumbrilArrayValid::arrayValidWithNameString(name, nullptr, nullptr, delegate_), value);
  }

 private:
  // A template because each factory returns a pointer to its own class, while a registry needs the
  // common base type. No check is made here that the value was accepted, so a test with unusual
  // input has to look for itself.
  template <class Valid>
  static std::shared_ptr<ZumbrilValid> holding(const std::shared_ptr<Valid>& valid, const ZMObject& value) {
    valid->setValueObject(value);
    return valid;
  }

  std::shared_ptr<ZMValidDelegate> delegate_;
};

// A registry built from values, by their names.
inline ZumbrilValidArrayDictionaryPointer makeValidArrayDictionary(
    std::initializer_list<std::shared_ptr<ZumbrilValid>> values) {
  auto dictionary = std::make_shared<ZumbrilValidArrayDictionary>();
  // The key is read from the value, so the two cannot differ. Pointers must not be null, and of
  // two values with the same name the later one replaces the earlier.
  for (const auto& valid : values) (*dictionary)[valid->nameString().stringValue()] = valid;
  return dictionary;
}
