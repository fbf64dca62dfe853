#pragma once
// ZumbrilValidValue: one captured value of a validated value - the raw object as it was set,
// calculated or stored, its validated form, the date of capture, and a weak link to the live value.
//
// Records are immutable once made (the two stored fields are set while a record is restored, before
// anyone else sees it), so they may be shared across threads freely. The link never keeps the value
// alive; once the value is gone the record answers from its stored fields.

#include <cstdint>
#include <memory>

#include "core/ZumbrilValidTypes.hpp"
#include "platform/ZMObject.hpp"

class ZMValidDelegate;

class ZumbrilValidValue : public std::enable_shared_from_this<ZumbrilValidValue> {
  struct PrivateTag {};

 public:
  // A new record dated valueDate (a date, or nil). Linked to valid when one is given, and then its
  // validated value is valid's validation of rawValueObject (valueObject is not used); without a
  // value, valueObject is taken unchanged. The objects are taken as given: moved in, not counted
  // again.
  static std::shared_ptr<ZumbrilValidValue> validValueWithValid(const std::shared_ptr<ZumbrilValid>& valid,
                                                                ZMObject rawValueObject, ZMObject valueObject,
                                                                ZMObject valueDate);
  // Rebuilds a record from its stored form, linked to the registry's value of its stored name when
  // there is one (and then validated again under that value's current rules). nullptr for a nil
  // dictionary, or for an object that is not a dictionary.
  static std::shared_ptr<ZumbrilValidValue> validValueWithPersistedDictionary(
      const ZMObject& persistedDictionary, const ZumbrilValidArrayDictionaryPointer& globalValidArrayDictionary);

  ZumbrilValidValue(PrivateTag, const std::shared_ptr<ZumbrilValid>& valid, ZMObject rawValueObject,
                    ZMObject valueObject, ZMObject valueDate);

  // What a record holds besides its three values: its link and, for a restored record, what it
  // answers once unlinked. A record is its link and its values: validValueWithLink makes it again.
  struct Link {
    std::weak_ptr<ZumbrilValid> valid;
    ZMObject linkedNameString;
    std::uint64_t linkedValidIdentityNumber = 0;  // 0 when never linked
    ZMObject validNameString;
    ZMObject validServerFormattedValueObject;
    bool restoredBool = false;
  };
  Link link() const;
  // The record with that link and those values, as it was made (nothing validated again).
  static std::shared_ptr<ZumbrilValidValue> validValueWithLink(const Link& link, ZMObject rawValueObject,
                                                               ZMObject valueObject, ZMObject valueDate);
  ZumbrilValidValue(PrivateTag, const Link& link, ZMObject rawValueObject, ZMObject valueObject, ZMObject valueDate);

  // While one lives on a thread, the records restored there from stored forms that are the same
  // (to the byte, with the same registry) are one record, shared: a queue restoring thousands of
  // transactions that captured the same values keeps those values once. Scopes may nest.
  class RestoreSharingScope {
   public:
    RestoreSharingScope();
    ~RestoreSharingScope();
    RestoreSharingScope(const RestoreSharingScope&) = delete;
    RestoreSharingScope& operator=(const RestoreSharingScope&) = delete;

    struct Records;

   private:
    std::unique_ptr<Records> records_;
    Records* previous_;
  };
  ZumbrilValidValue(const ZumbrilValidValue&) = delete;
  ZumbrilValidValue& operator=(const ZumbrilValidValue&) = delete;

  // The live value; nullptr when the record is unlinked or the value has gone.
  std::shared_ptr<ZumbrilValid> valid() const { return valid_.lock(); }
  const ZMObject& rawValueObject() const { return rawValueObject_; }
  const ZMObject& valueObject() const { return valueObject_; }
  const ZMObject& valueDate() const { return valueDate_; }
  // Set only on restored records.
  const ZMObject& validNameString() const { return validNameString_; }
  const ZMObject& validServerFormattedValueObject() const { return validServerFormattedValueObject_; }

  // Whether the record was made linked to this very value (asked without a reference to it). Such
  // a record answers valid_nameString() with linkedNameString() while the value lives.
  bool madeForValidBool(const ZumbrilValid& valid) const noexcept;
  const ZMObject& linkedNameString() const { return linkedNameString_; }

  // The live value's name when linked, else the stored name. Both are the record's own (a value's
  // name never changes), so they are answered by reference.
  const ZMObject& valid_nameString() const;
  // The live value's maximum staleness when linked, else nil.
  ZMObject valid_maximumStalenessTimeIntervalNumber() const;
  // When linked, the live value's wire form of this record's validated value (nil when the value
  // is not permitted); else the stored wire form.
  ZMObject valid_serverFormattedValueObject() const;
  // The same, asked with the delegate held from the record asked before (the records of one request
  // mostly share one): see ZumbrilValid::serverFormattedValueObjectWithNativeValueObject.
  ZMObject valid_serverFormattedValueObject(std::shared_ptr<ZMValidDelegate>& heldDelegate) const;
  // The same for a caller that holds the live value this record was made for (madeForValidBool):
  // asked of it with no reference to it taken here.
  ZMObject valid_serverFormattedValueObjectWithLiveValid(const std::shared_ptr<ZumbrilValid>& liveValid,
                                                        std::shared_ptr<ZMValidDelegate>& heldDelegate) const;
  // When linked, makes this record the live value's watch value; else nothing.
  void valid_setAsWatchValidValue() const;

  // With the staleness s taken through the link: none when unlinked or s is nil; the date plus s
  // when s is not 0 (none without a date); for s = 0 the date, or now when there is none.
  ZMObject expirationDate() const;
  // YES when an expiration date exists and now is not earlier than it.
  bool expiredBool() const;
  // expiredBool() with the staleness given: for the linked value itself, which reads its own.
  bool expiredBoolWithStaleness(const ZMObject& maximumStalenessTimeIntervalNumber) const;
  // The clock time before which expiredBoolWithStaleness answers NO with the staleness given:
  // infinity when the record never expires, minus infinity when it has expired already.
  double freshUntilWithStaleness(const ZMObject& maximumStalenessTimeIntervalNumber) const;

  // The stored form: "validNameString", "validServerFormattedValueObject", "rawValueObject",
  // "valueObject" and "valueDate", each present only when not nil.
  ZMObject persistedDictionary() const;
  // The stored form with the name and wire form given (as valid_nameString and
  // valid_serverFormattedValueObject answered at some moment): for a stored form made later, on
  // another thread, without asking the live value again.
  ZMObject persistedDictionaryWithValidParts(const ZMObject& nameString, const ZMObject& serverFormattedValueObject) const;
  // The record that the stored form with the name and wire form given reads back as without a
  // registry (validValueWithPersistedDictionary of persistedDictionaryWithValidParts, with no
  // registry): unlinked, answering from them. Made without the stored form in between.
  std::shared_ptr<ZumbrilValidValue> unlinkedValidValueWithValidParts(const ZMObject& nameString,
                                                                      const ZMObject& serverFormattedValueObject) const;
  // YES for a record rebuilt from a stored form (validValueWithPersistedDictionary).
  bool restoredBool() const { return restoredBool_; }

 private:
  // The expiration: none, the present (a staleness of 0 and no date), or a time on the clock.
  struct Expiration {
    bool existsBool = false;
    bool nowBool = false;
    double timeInterval = 0;
  };
  Expiration expiration() const;
  Expiration expirationWithStaleness(const ZMObject& staleness) const;
  // A record as read back from a stored form holding these parts, linked to valid when given.
  static std::shared_ptr<ZumbrilValidValue> restoredValidValue(const std::shared_ptr<ZumbrilValid>& valid,
                                                               ZMObject nameString, ZMObject serverFormattedValueObject,
                                                               const ZMObject& rawValueObject, ZMObject valueObject,
                                                               ZMObject valueDate);

  const std::weak_ptr<ZumbrilValid> valid_;
  // The linked value's name, kept when the record is made: a value's name never changes, and
  // reading it here takes no reference to the value (each reference counts on a block that every
  // thread reading the value counts on too).
  const ZMObject linkedNameString_;
  const std::uint64_t linkedValidIdentityNumber_;  // 0 when unlinked
  const ZMObject rawValueObject_;
  const ZMObject valueObject_;
  const ZMObject valueDate_;
  ZMObject validNameString_;
  ZMObject validServerFormattedValueObject_;
  bool restoredBool_ = false;
};
