#pragma once
// ZumbrilValid: a named, validated value - every setting, stored state item, device value and
// request field of the library is one.
//
// A value has a default, an optional whitelist of allowed values, an input alias table, optional
// synchronous or asynchronous calculation blocks, a maximum staleness, a wire-form block and a weak
// delegate. Its lookup yields the current captured record (ZumbrilValidValue): a fresh cached one,
// else a calculated, stored, legacy or empty one, which it caches; an asynchronous calculation
// answers the waiting handlers later. Values that have a legacy key keep their record in the
// standard user-defaults store under the delegate's key; watched values keep the record the server
// last acknowledged. Every new record is announced by "Valid.valueDidMutateNotification".
//
// The library never makes a bare ZumbrilValid: each value is one of the typed kinds, made by the
// kind's static factory, which builds the object and then runs the initialiser steps (so that the
// default is validated through the kind's own check).
//
// Thread safety: every operation may be called from any thread. Each value has one recursive lock,
// held while its blocks, its delegate and the lookup's handlers run; these may look values up again
// but must not block. Exceptions from a synchronous block, a handler called at once or the delegate
// reach the caller (the lock released); those of an asynchronous calculation are caught and logged.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ZumbrilInterfaceInDictionary.hpp"
#include "core/ZumbrilValidTypes.hpp"
#include "platform/ZMBlockPool.hpp"
#include "platform/ZMLocked.hpp"
#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMObject.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMRecursiveLock.hpp"
#include "platform/ZMSpinLock.hpp"

class ZMValidDelegate;

// Posted, asynchronously on the global queue, for every new record a value takes; the object is the
// value (as std::shared_ptr<void> of the ZumbrilValid), with no user info.
inline constexpr const char* kZumbrilValidValueDidMutateNotificationName = "Valid.valueDidMutateNotification";

// The allocator that makes a kind's value together with its reference count, in one allocation from
// the library's block pool, though the kind's constructor is not public: each kind befriends it, for
// its factory (std::allocate_shared(ZumbrilValidAllocator<Kind>())).
template <class Kind>
struct ZumbrilValidAllocator {
  using value_type = Kind;
  ZumbrilValidAllocator() = default;
  template <class Other>
  ZumbrilValidAllocator(const ZumbrilValidAllocator<Other>&) noexcept {}  // NOLINT: rebinding
  Kind* allocate(std::size_t count) { return ZMPoolAllocator<Kind>().allocate(count); }
  void deallocate(Kind* pointer, std::size_t count) noexcept { ZMPoolAllocator<Kind>().deallocate(pointer, count); }
  template <class Made>
  void construct(Made* pointer) {
    ::new (static_cast<void*>(pointer)) Made();
  }
  template <class Made>
  void destroy(Made* pointer) noexcept {
    pointer->~Made();
  }
  template <class Other>
  bool operator==(const ZumbrilValidAllocator<Other>&) const noexcept {
    return true;
  }
};

class ZumbrilValid : public std::enable_shared_from_this<ZumbrilValid> {
 public:
  virtual ~ZumbrilValid();
  ZumbrilValid(const ZumbrilValid&) = delete;
  ZumbrilValid& operator=(const ZumbrilValid&) = delete;

  // --- Properties (set by the initialiser, or by the owner right after making the value)

  ZMObject nameString() const;
  // A number no other value of this process has: which value a record was made for, known without
  // a reference to it.
  std::uint64_t identityNumber() const noexcept { return identityNumber_; }
  // The base name of the entry an older version stored; its presence switches persistence on.
  ZMObject legacyUserDefaultKeyNameString() const;
  bool persistBool() const;
  // The values allowed after alias resolution; nothing allows everything.
  std::optional<ZMSet> whitelistValueSet() const;
  void setWhitelistValueSet(std::optional<ZMSet> whitelistValueSet);
  // The input alias table as held: string keys lower-cased.
  std::optional<ZumbrilInterfaceInDictionary> interfaceInDictionary() const;
  ZMObject blacklistDeviceIdentifierString() const;
  void setBlacklistDeviceIdentifierString(ZMObject blacklistDeviceIdentifierString);
  ZMObject whitelistDeviceIdentifierString() const;
  void setWhitelistDeviceIdentifierString(ZMObject whitelistDeviceIdentifierString);
  bool watchBool() const;
  void setWatchBool(bool watchBool);
  ZumbrilValidSynchronousCalculatedRawValueObjectBlock synchronousCalculatedRawValueObjectBlock() const;
  void setSynchronousCalculatedRawValueObjectBlock(ZumbrilValidSynchronousCalculatedRawValueObjectBlock block);
  ZumbrilValidAsynchronousCalculatedRawValueObjectBlock asynchronousCalculatedRawValueObjectBlock() const;
  void setAsynchronousCalculatedRawValueObjectBlock(ZumbrilValidAsynchronousCalculatedRawValueObjectBlock block);
  // The value's own wire-form block; when empty, the kind's default applies.
  ZumbrilValidServerFormattedValueObjectBlock serverFormattedValueObjectBlock() const;
  void setServerFormattedValueObjectBlock(ZumbrilValidServerFormattedValueObjectBlock block);
  // Seconds a captured record stays usable: nil never expires, 0 is always expired.
  ZMObject maximumStalenessTimeIntervalNumber() const;
  void setMaximumStalenessTimeIntervalNumber(ZMObject maximumStalenessTimeIntervalNumber);
  std::shared_ptr<ZMValidDelegate> validDelegate() const;
  void setValidDelegate(const std::shared_ptr<ZMValidDelegate>& validDelegate);

  // --- Lookup

  // The current record; never nullptr. The handler (may be empty) receives it at once with YES, or,
  // when an asynchronous calculation was started, the calculated record later with its flag.
  std::shared_ptr<ZumbrilValidValue> validValueWithCompletionHandlerBlock(
      const ZumbrilValidGetValidValueCompletionHandlerBlock& handler);
  std::shared_ptr<ZumbrilValidValue> validValue();
  // The lookup when its answer comes at once (a fresh record, or one made or read now): the
  // record, exactly as validValue() gives it. nullptr, with nothing looked up or started, when the
  // value would calculate asynchronously: the caller then looks up with a handler.
  std::shared_ptr<ZumbrilValidValue> validValueAtOnce();
  // A capture's first step: the permission, asked outside the lock (NO gives nullptr, with nothing
  // looked up), then validValueAtOnce(). `self` is this value. `heldDelegate` is the delegate the
  // caller holds from the value before: asked as it stands when it is this value's delegate too,
  // else replaced by this value's, so that a capture of many values locks their delegate once.
  std::shared_ptr<ZumbrilValidValue> permittedValidValueAtOnce(const std::shared_ptr<ZumbrilValid>& self,
                                                               std::shared_ptr<ZMValidDelegate>& heldDelegate,
                                                               bool& permittedBool);
  // The validated value and the raw value of validValue().
  ZMObject valueObject();
  ZMObject rawValueObject();

  // --- Set path

  // Accepts nil and the storable kinds (number, date, string, array, dictionary, data; containers
  // checked deeply); anything else is refused with a warning and changes nothing.
  void setValueObject(const ZMObject& valueObject);
  // A new record for the object unless it is the very same object as the current raw value.
  void setRawValueObject(const ZMObject& rawValueObject);
  // Stores, caches and announces the record, unless it is the cached one already.
  void setValidValue(const std::shared_ptr<ZumbrilValidValue>& validValue);

  // The delegate's permission; YES without a delegate. A value whose delegate's answers follow the
  // permission inputs (or that has no delegate) keeps the answer until a permission input, one of
  // its identifiers or its delegate changes, or its delegate goes: asked for every value of every
  // request, it is then read, not asked again.
  bool permittedToCalculateOrSendBool();
  // Marks this value's records as an input of its delegate's permission answers (the server's
  // lists the answers compare identifiers with): every new record it takes ends the answers values
  // kept. Such a value must not expire, so that its record changes only with a new one.
  void setPermissionInputBool(bool permissionInputBool);
  // Ends every permission answer kept, of every value: for an owner whose answers changed in
  // another way (a permission input made or replaced). The change is seen by every answer asked
  // after this returns.
  static void permissionInputsDidChange();
  // nil when not permitted; else the value's own block, or the kind's default, or the value itself.
  ZMObject serverFormattedValueObjectWithNativeValueObject(const ZMObject& nativeValueObject);
  // The same for a caller that holds this value (`self`) and the delegate of the value it asked
  // before (`heldDelegate`, as for permittedValidValueAtOnce): one hold of the lock, no reference
  // counted on the value, nor on the delegate while the values share it.
  ZMObject serverFormattedValueObjectWithNativeValueObject(const ZMObject& nativeValueObject,
                                                          const std::shared_ptr<ZumbrilValid>& self,
                                                          std::shared_ptr<ZMValidDelegate>& heldDelegate);
  // The same answered in place, for a body written from it at once: nullptr when not permitted,
  // the native value itself when no block forms it, else `formed`, set to the block's answer. The
  // native value is not copied (each copy counts on a block that other threads count on too).
  const ZMObject* serverFormattedValueObjectInPlace(const ZMObject& nativeValueObject,
                                                    const std::shared_ptr<ZumbrilValid>& self,
                                                    std::shared_ptr<ZMValidDelegate>& heldDelegate, ZMObject& formed);

  // --- Validation

  // The kind check; the base resolves aliases, tests the whitelist and falls back to the default.
  virtual ZMObject validatedObjectForAnyObject(const ZMObject& anyObject, const ZMObject& reportingContextNameString);
  // The kind's default wire-form block, kept for the process (an empty block in the base): read for
  // every value of every body, so it is not copied.
  virtual const ZumbrilValidServerFormattedValueObjectBlock& serverFormattedValueObjectBlock_default() const;
  ZMObject defaultResolvedObjectWithFinalObject(const ZMObject& finalObject, const ZMObject& prohibitedObject,
                                                const ZMObject& reportingContextNameString);
  ZMObject interfaceInDictionary_resolvedValueObjectForValueObject(const ZMObject& valueObject) const;
  // The warning entry: level 3, class name "Valid", message "WARNING", a dictionary of seven entries.
  void printWarningWithPropertyNameString(const ZMObject& propertyNameString, const ZMObject& actionNameString,
                                          const ZMObject& problemString, const ZMObject& resolutionString,
                                          const ZMObject& reportingContextNameString) const;

  // The default validated; the setter validates the new default (for its warnings) and keeps it
  // unvalidated.
  ZMObject defaultValueObject();
  void setDefaultValueObject(const ZMObject& defaultValueObject);
  // Validates the current raw value and the default, for their warnings.
  void validate();

  // --- Persistence and watch

  // The delegate's keys for the name (when persisting), the legacy key, and the name with ".wvvd"
  // (when watched); nil when there is no such key.
  ZMObject validValueUserDefaultDictionaryKeyNameString() const;
  ZMObject valueObjectLegacyUserDefaultKeyNameString() const;
  ZMObject watchValidValueUserDefaultDictionaryKeyNameString() const;

  // The record the server last acknowledged, read from the store each time; when none is stored,
  // the current record becomes the watch value. nullptr without a watch key.
  std::shared_ptr<ZumbrilValidValue> watchValidValue();
  void setWatchValidValue(const std::shared_ptr<const ZumbrilValidValue>& watchValidValue);
  // Whether the current validated value differs from the watch value's (NO when not watched).
  bool watchValidValueIndicatesValidValueChangedBool();

  // Observes this value's "Valid.valueDidMutateNotification"; the block runs on the posting thread.
  // The caller removes the token from the default notification centre.
  ZMObserverToken valueDidMutateNotificationNameString_addObserverUsingBlock(ZMNotificationBlock block);

  // Asks the standard user-defaults store to write its pending changes now.
  static void ensurePersisted();

  // "<class> { nameString: name, userDefaultKeyNameString: legacy key }"
  std::string description() const;

 protected:
  ZumbrilValid();

  // The initialiser steps, in order: delegate, name, legacy key, default (validated now, before any
  // whitelist, alias table or bounds exist), whitelist, alias table (string keys lower-cased), lock
  // name. Run once, by the kind's factory, right after the object is made.
  void initWithNameString(const ZMObject& nameString, const ZMObject& legacyUserDefaultKeyNameString,
                          const ZMObject& defaultValueObject, std::optional<ZMSet> whitelistValueSet,
                          const std::optional<ZumbrilInterfaceInDictionary>& interfaceInDictionary,
                          const std::shared_ptr<ZMValidDelegate>& validDelegate);

  // Sets the whitelist and the alias table (its string keys already lower-case) to tables that
  // the caller shares among its values: the same step as initWithNameString's, with no copy.
  void initWithSharedTables(std::shared_ptr<const ZMSet> whitelistValueSet,
                            std::shared_ptr<const ZumbrilInterfaceInDictionary> lowercaseKeyedInterfaceInDictionary);

  // The class name that description() shows.
  virtual const char* validClassNameString() const;

  // The steps every kind's check shares: the base pipeline on the input, the conversion of its
  // outcome to the kind, default resolution, and the kind test. The conversion gives the candidate
  // (nil when a text does not parse) or nothing for an object of the wrong kind, which logs the
  // wrong-kind warning with problemString; without a conversion, only objects that pass the kind
  // test are candidates. An outcome that fails the kind test gives nil.
  using KindConversion = std::optional<ZMObject> (*)(const ZMObject& resolvedObject);
  using KindTest = bool (*)(const ZMObject& object);
  ZMObject kindValidatedObjectForAnyObject(const ZMObject& anyObject, const ZMObject& reportingContextNameString,
                                           const ZMObject& problemString, KindConversion conversion, KindTest test);

  ZMRecursiveLock& lock() const { return lock_; }
  // A property's field read or written under the value's lock.
  template <class Field>
  Field lockedField(const Field& field) const {
    return ZMLockedCopy(lock_, field);
  }
  template <class Field>
  void setLockedField(Field& field, Field value) {
    ZMLockedAssign(lock_, field, std::move(value));
  }

 private:
  struct AsynchronousCalculation;

  // Under the lock, after the cached record or the staleness changed.
  void lastingValidValue_update();

  // The permission, asked of heldDelegate when it is this value's delegate, else of this value's
  // (which it then holds). The delegate is read under the lock and asked without it, unless the
  // caller holds the lock. A kept answer is read without either.
  bool permittedWithHeldDelegate(const std::shared_ptr<ZumbrilValid>& self,
                                 std::shared_ptr<ZMValidDelegate>& heldDelegate);
  // The answer kept for the permission inputs' generation, if there is one; keeps an answer given
  // for it. (See ZumbrilValidPermission.cpp.)
  std::optional<bool> keptPermission(std::uint64_t generation) const;
  void keepPermission(std::uint64_t generation, bool permittedBool);
  static std::uint64_t permissionInputsGeneration();
  // Under the lock, after the delegate was set (given, nullptr for none): whether answers may be
  // kept with it.
  void permissionKeepable_update(const ZMValidDelegate* delegate);
  // The lookup: with a handler (which may be empty), or at once only. heldSelf, when given, is a
  // reference to this value the caller holds: a record made here links to it without another.
  std::shared_ptr<ZumbrilValidValue> lookUp(const ZumbrilValidGetValidValueCompletionHandlerBlock* handler,
                                            bool atOnceOnlyBool, const std::shared_ptr<ZumbrilValid>* heldSelf = nullptr);
  // Lookup steps 3 to 6: the record that replaces an expired or missing one.
  std::shared_ptr<ZumbrilValidValue> replacementValidValue(const std::shared_ptr<ZumbrilValid>& self,
                                                           const std::shared_ptr<ZumbrilValidValue>& cached,
                                                           bool permitted);
  std::shared_ptr<ZumbrilValidValue> storedValidValue(const std::shared_ptr<ZumbrilValid>& self);
  bool stalenessIsSetAndNotZero() const;
  bool stalenessIsSetAndNotZeroLocked() const;  // with the lock held

  // The asynchronous calculation, on the serial queue.
  ZMQueue& serialQueue();
  void startAsynchronousCalculation(ZumbrilValidGetValidValueCompletionHandlerBlock handler,
                                    std::shared_ptr<ZumbrilValidValue> interimValidValue);
  ZumbrilValidRawValueObjectCompletionBlock rawValueObjectCompletionBlock(
      std::shared_ptr<AsynchronousCalculation> calculation);
  void finishAsynchronousCalculation(const ZMObject& rawValueObject, bool synchronousBool);
  void deliverToPendingHandlers(const std::shared_ptr<ZumbrilValidValue>& validValue, bool synchronousBool);

  // setValidValue, told whether anyone observes this value when the caller has just asked.
  void setValidValue(const std::shared_ptr<ZumbrilValidValue>& validValue, std::optional<bool> observedBool);
  // Store side of setValidValue, and the announcement (posted when observed; asked when not told).
  void persistValidValue(const std::shared_ptr<ZumbrilValidValue>& validValue);
  void postValueDidMutateNotification(std::optional<bool> observedBool = std::nullopt);
  bool hasValueDidMutateObserversBool() const;
  // The entry under key when it is a stored record (a dictionary); nil otherwise.
  static ZMObject storedDictionaryForKey(const ZMObject& key);
  ZMObject userDefaultKeyNameStringWithBaseKeyNameString(const ZMObject& baseKeyNameString) const;

  mutable ZMRecursiveLock lock_;
  const std::uint64_t identityNumber_;

  std::weak_ptr<ZMValidDelegate> validDelegate_;
  ZMObject nameString_;  // set in initWithNameString only
  ZMObject legacyUserDefaultKeyNameString_;
  ZMObject defaultValueObject_;
  // Immutable once set, and shared: a kind's own tables are made once for all its values.
  std::shared_ptr<const ZMSet> whitelistValueSet_;
  std::shared_ptr<const ZumbrilInterfaceInDictionary> interfaceInDictionary_;  // keys lower-cased
  ZMObject blacklistDeviceIdentifierString_;
  ZMObject whitelistDeviceIdentifierString_;
  bool watchBool_ = false;
  bool permissionInputBool_ = false;
  std::atomic<bool> permissionKeepableBool_{true};
  std::atomic<bool> ownServerFormattedValueObjectBlockBool_{false};  // whether the block below is set
  // The permission answer kept, with the generation of the permission inputs it was given for:
  // (generation << 1) | answer; 0 for none. Kept only while permissionKeepableBool_.
  std::atomic<std::uint64_t> keptPermission_{0};
  ZumbrilValidSynchronousCalculatedRawValueObjectBlock synchronousCalculatedRawValueObjectBlock_;
  ZumbrilValidAsynchronousCalculatedRawValueObjectBlock asynchronousCalculatedRawValueObjectBlock_;
  ZumbrilValidServerFormattedValueObjectBlock serverFormattedValueObjectBlock_;
  ZMObject maximumStalenessTimeIntervalNumber_;

  std::shared_ptr<ZumbrilValidValue> cachedValidValue_;
  // The cached record while it is made for this value and has no staleness or one above 0, else
  // nullptr, with the clock time until which it is fresh (infinity for one that never expires):
  // what a lookup answers then, read without the value's lock. Set under the value's lock with
  // either part; its own lock guards only its copy.
  mutable ZMSpinLock lastingValidValueLock_;
  std::shared_ptr<ZumbrilValidValue> lastingValidValue_;
  double lastingValidValueFreshUntil_ = 0;
  std::vector<ZumbrilValidGetValidValueCompletionHandlerBlock> getValidValueCompletionHandlerBlockArray_;
  bool asynchronousCalculationInProgressBool_ = false;
  ZMQueue serialQueue_;  // made on first need
};
