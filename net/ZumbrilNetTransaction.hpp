#pragma once
// ZumbrilNetTransaction: one request to the measurement server, from its creation to its completion.
//
// A transaction is made with the name of its spec and the request-local values of the operation
// that made it. It captures, once, every value its body carries (its body format's entries, in
// order). When started it decides where it goes: into the batch queue (a batchable kind), into the
// send queue (the delegate's may-start answer says not yet), nowhere (blacklisted, or dropped for
// want of a body), or onto the network, where it posts its JSON body over HTTPS through a URL
// session of its own, decides by the server's answer whether it succeeded, and completes. It writes
// itself to a stored dictionary so that the queues hold it across launches, and is rebuilt from it.
//
// The class is used through its two kinds: ZumbrilDictionaryNetTransaction (one JSON object) and
// ZumbrilArrayNetTransaction (a batch: the array of its members' bodies). Its sources are split by
// concern: construction and properties here and in ZumbrilNetTransaction.cpp, the capture, the
// stored form and restore, the start routing with its 120 s guard, the HTTP exchange, and the
// completions.
//
// Ownership: transactions are held by std::shared_ptr and made only through their factories. The
// delegate is held weakly, and strongly from a start request until the start routing has handed the
// transaction on. While work is pending the transaction is held by it: the capture
// callbacks and the blocks on its serial queue, its URL session during an exchange (released on the
// serial queue after the completion), and its armed guard timer. What only an exchange of its own
// uses (the session, the guard, the log entries, the answer) is made with its first exchange: the
// members of a batch, most of the requests there are, never have one. Its serial queue is there
// only while it has blocks to run.
//
// Threads: construction runs on the creator's thread; the capture bookkeeping and the start of a
// fresh transaction on the transaction's serial queue; a queued transaction's start on the send
// queue's serial queue; the exchange's callbacks and the completions on the session's queue; the
// guard timer on the main queue. The flags are atomic words; the test-and-set of the running flag
// is one atomic step, so two starts at once never post twice.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ZumbrilValidTypes.hpp"
#include "net/ZumbrilNetTransactionDelegate.hpp"
#include "net/ZumbrilNetTransactionSerialQueue.hpp"
#include "net/ZumbrilNetTransactionSpec.hpp"
#include "net/ZumbrilNetTypes.hpp"
#include "net/ZumbrilValidValueArrayDictionary.hpp"
#include "platform/ZMHTTPHeaders.hpp"
#include "platform/ZMLocked.hpp"
#include "platform/ZMObject.hpp"
#include "platform/ZMQueue.hpp"
#include "platform/ZMURLRequest.hpp"
#include "platform/ZMURLSession.hpp"
#include "platform/ZMUUID.hpp"

class ZumbrilBodyTextRun;
class ZumbrilBoolValid;
class ZumbrilMultipartPrint;
class ZumbrilTimeIntervalResonance;
class ZMTimer;

// Seconds of the request and resource time-outs of every exchange.
inline constexpr double kZMBTimeoutTimeInterval = 20.0;

// Posted on the default notification centre after every server-successful answer; the object is the
// transaction's delegate (none when it is gone), the user info {"classNameString": the spec's name}.
inline constexpr const char* kZumbrilNetTransactionDidCompleteSuccessfullyNotificationName =
    "NetTransaction.didCompleteSuccessfully";

class ZumbrilNetTransaction : public ZMURLSessionDelegate, public std::enable_shared_from_this<ZumbrilNetTransaction> {
 public:
  ~ZumbrilNetTransaction() override;
  ZumbrilNetTransaction(const ZumbrilNetTransaction&) = delete;
  ZumbrilNetTransaction& operator=(const ZumbrilNetTransaction&) = delete;

  // --- Construction

  // Rebuilds a stored transaction: "DictionaryNetTransaction" (given the delegate only when it is a
  // ZMDictionaryNetTransactionDelegate) or "ArrayNetTransaction"; nullptr for any other class word,
  // for no delegate (with a warning), or when the construction is refused.
  static std::shared_ptr<ZumbrilNetTransaction> netTransactionWithPersistedDictionary(
      const ZMObject& persistedDictionary, const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate,
      bool startBool);

  // A new schedule of 10, 60, 300 and 3600 seconds whose last wait repeats for ever.
  static std::shared_ptr<ZumbrilTimeIntervalResonance> defaultRetryTimeIntervalResonance();

  // --- Starting (ZumbrilNetTransactionStart.cpp)

  // Requests a start: a batchable transaction is announced to the controller at once; on the serial
  // queue it starts, or waits for its pending captures.
  void startBool_set();
  // Runs the start routing now, on the calling thread. Catches nothing: its callers do.
  void start();
  // The delegate's may-start answer (YES without a delegate), and its negation.
  bool mayStartBool();
  bool shouldEnqueueInSendQueueBool() { return !mayStartBool(); }
  // YES for a batchable kind (its spec's no-batching flag unset or NO).
  bool shouldEnqueueInBatchQueueBool() const;
  // Arms the 120 s guard while the running flag is set, disarms it otherwise (on the main queue).
  void startIsRunningBoolTimeoutTimer_configure();

  // --- Queries

  // The spec's name; without a spec, the class name ("ZumbrilDictionaryNetTransaction").
  ZMObject nameString() const;
  // The delegate's host name answer (nil without a delegate).
  ZMObject hostnameString();
  // The stored form; nil when the spec gives no class word (or there is no spec).
  virtual ZMObject persistedDictionary() const;
  // The same stored form as a deferred value: made only when it is read (by a store file writing
  // it, say), from what the transaction holds now. Kept, and made anew only after the complete
  // flag changes; nil when there is no stored form.
  ZMObject storedForm() const;
  // The body object; nil in the base.
  virtual ZMObject requestBodyObject();
  // What appendRequestBodyText gave.
  enum class BodyText { None, NotJSON, Written };
  // The body object's compact JSON text appended to `out` at a nesting level (the arrays around
  // it), as the JSON writer writes requestBodyObject() there: None (nothing appended) without a
  // body, NotJSON (`out` unfinished) for a body that is no JSON, or no JSON object at the top. The
  // kinds write it without making the object.
  virtual BodyText appendRequestBodyText(std::string& out, int level);
  // The same for one of a run of bodies written one after another (a batch's members): what they
  // share is read once for the run, in `run`. The base writes it alone.
  virtual BodyText appendRequestBodyText(std::string& out, int level, ZumbrilBodyTextRun& run);
  // Whether the delegate reports this transaction blacklisted (NO without a delegate).
  bool isBlacklistedBool();
  // YES for the kinds held in the send queue from their post to their completion (every kind that
  // no start-up task makes again; see ZumbrilNetTransactionKinds).
  bool isHeldKindBool() const;
  // "<ZumbrilDictionaryNetTransaction> { nameString: EventNetTransaction, uuidString: ... }"
  std::string description() const;

  // --- The exchange (ZumbrilNetTransactionExchange.cpp)

  // The body written as compact JSON; nothing without a body. A body that is not a JSON object
  // warns with the spec's name and the UUID and gives nothing.
  std::optional<ZMBytes> requestBodyData();
  // The endpoint with "{HOSTNAME}" replaced by the delegate's host name; nil without an endpoint.
  ZMObject urlString();
  // The URL; nothing without an endpoint, and nothing (with "URL not valid") for a host name that
  // is not a plain host, IPv4 or bracketed IPv6 literal with an optional port, or text that makes
  // no URL.
  std::optional<ZMURL> url();
  // A POST of the data to the URL; nothing (with "Failed to create urlRequest") without a URL.
  std::optional<ZMURLRequest> urlRequestWithRequestBodyData(std::optional<ZMBytes> requestBodyData);
  // "Accept", "User-Agent" when the delegate knows one, "Content-Type", in this order.
  ZMHTTPHeaders additionalHeadersDictionary();
  // Ephemeral, the headers above, both time-outs kZMBTimeoutTimeInterval.
  ZMURLSessionConfiguration sessionConfiguration();
  // The session of the current exchange, made when there is none.
  std::shared_ptr<ZMURLSession> urlSession_configure();
  void responseMultipartPrint_start();
  void responseData_initialize();
  void responseData_appendWithData(const ZMBytes& data);
  void elapsedTimeInterval_configureWithCurrentDateAsEndDate();

  // The URL session's callbacks, on its queue.
  void URLSession_dataTask_didReceiveResponse(const std::shared_ptr<ZMURLSession>& session,
                                              const std::shared_ptr<ZMURLSessionDataTask>& dataTask,
                                              const ZMHTTPURLResponse& response) override;
  void URLSession_dataTask_didReceiveData(const std::shared_ptr<ZMURLSession>& session,
                                          const std::shared_ptr<ZMURLSessionDataTask>& dataTask,
                                          const ZMBytes& data) override;
  void URLSession_task_didCompleteWithError(const std::shared_ptr<ZMURLSession>& session,
                                            const std::shared_ptr<ZMURLSessionDataTask>& task,
                                            const std::optional<ZMURLError>& error) override;

  // --- Completions (ZumbrilNetTransactionCompletion.cpp); a batch runs these, then its members'

  virtual void didCompleteSuccessfullyWithResponseDictionary(const ZMObject& responseDictionary);
  virtual void didCompleteUnsuccessfullyWithResponseDictionary(const ZMObject& responseDictionary);
  virtual void didCompleteSuccessfullyByDropping();
  virtual void didCompleteUnsuccessfullyWithError(const ZMObject& error);

  // The send queue's messages (nothing without a send queue).
  void sendNetTransactionQueue_didCompleteNetTransaction();
  void sendNetTransactionQueue_didErrorNetTransaction();

  // --- Properties

  ZMObject netTransactionSpecNameString() const;
  void setNetTransactionSpecNameString(ZMObject netTransactionSpecNameString);
  // Kept in memory only.
  ZumbrilValidArrayDictionaryPointer localValidArrayDictionary() const;
  void setLocalValidArrayDictionary(ZumbrilValidArrayDictionaryPointer localValidArrayDictionary);
  std::shared_ptr<ZumbrilNetTransactionSpec> netTransactionSpec() const;
  void setNetTransactionSpec(std::shared_ptr<ZumbrilNetTransactionSpec> netTransactionSpec);
  // The identity: "nt_id" on the wire, the object id of the log entries, "uuidString" when stored.
  const ZMUUID& uuid() const { return uuid_; }
  std::string uuidString() const { return uuid_.UUIDString(); }
  std::shared_ptr<ZumbrilNetTransactionDelegate> netTransactionDelegate() const;
  void setNetTransactionDelegate(const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate);
  // The transaction goes on for another delegate (a successor that took its queue over): that
  // delegate's spec of the same name, with its completion handlers, from now on.
  void netTransactionDelegate_adopt(const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate);
  // The captured values; read once no capture is pending. While they are held encoded, rebuilt
  // from the stored form for each read (the same records, under the same links).
  std::shared_ptr<const ZumbrilValidValueArrayDictionary> validValueArrayDictionary() const;
  void setValidValueArrayDictionary(std::shared_ptr<ZumbrilValidValueArrayDictionary> validValueArrayDictionary);
  // While it waits: lets its captured records go, keeping its stored form in its compact encoding
  // and what each record holds besides its values (a table that the requests captured alike
  // share), from which they are rebuilt when read. Not while a capture is pending or its own
  // values are held; a batch does so for each of its members.
  virtual void validValueArrayDictionary_holdEncoded();
  bool validValueArrayDictionaryHeldEncodedBool() const;
  std::int64_t validValueArrayDictionaryPendingQuantity() const { return validValueArrayDictionaryPendingQuantity_; }
  // The watched values that went into the last body built (kinds that update watch values).
  std::shared_ptr<const ZumbrilValidValueArrayDictionary> updatedWatchedValidValueArrayDictionary() const;
  // The serial queue running its blocks now; none while it has none to run.
  ZMQueue serial_dispatch_queue_t() const { return serial_dispatch_queue_t_.queue(); }

  bool startBool() const { return startBool_; }
  void setStartBool(bool startBool) { startBool_ = startBool; }
  // Every change of the running flag arms or disarms the guard.
  bool startIsRunningBool() const { return startIsRunningBool_; }
  void setStartIsRunningBool(bool startIsRunningBool);
  bool completeBool() const { return completeBool_; }
  void setCompleteBool(bool completeBool) { completeBool_ = completeBool; }
  // True the first time it is asked of a transaction restored complete from the store, and false
  // after that and for every other (one that completed in this process, say).
  bool takeRestoredCompleteBool() { return restoredCompleteBool_.exchange(false); }
  // Seconds from requestStartDate to the end of the last exchange.
  double elapsedTimeInterval() const;
  void setElapsedTimeInterval(double elapsedTimeInterval);
  // The controller was told that this transaction will arrive in the batch queue. The mark changes
  // only by exchange, so that the controller's announced count moves once per change.
  bool signaledWillBatchNetTransactionBool() const { return signaledWillBatchNetTransactionBool_; }
  bool exchangeSignaledWillBatchNetTransactionBool(bool signaledWillBatchNetTransactionBool) {
    return signaledWillBatchNetTransactionBool_.exchange(signaledWillBatchNetTransactionBool);
  }

  // The exchange's state, for logs and tests.
  ZMObject requestStartDate() const;
  std::shared_ptr<ZMURLSession> urlSession() const;
  ZMBytes responseData() const;
  std::shared_ptr<ZumbrilBoolValid> serverSuccessBoolValid();
  std::shared_ptr<ZumbrilMultipartPrint> requestMultipartPrint() const;
  std::shared_ptr<ZumbrilMultipartPrint> responseMultipartPrint() const;
  std::shared_ptr<ZMTimer> startIsRunningBoolTimeoutTimer() const;

 protected:
  // Reached only through the factories of the kinds, which make the object and then run the
  // construction on it (nothing there needs shared_from_this in a constructor).
  struct Private {};

 public:
  explicit ZumbrilNetTransaction(Private);

 protected:
  // The designated initialiser's steps on a made object; false when the construction is refused
  // (no delegate, the configuration guard, a spec name the delegate does not know), in which case
  // nothing was counted and nothing was made. The kinds finish with didFinishConstructingWithStartBool.
  bool initWithPersistedDictionary(const ZMObject& persistedDictionary, const ZMObject& netTransactionSpecNameString,
                                   ZumbrilValidArrayDictionaryPointer localValidArrayDictionary,
                                   const std::shared_ptr<ZumbrilNetTransactionDelegate>& netTransactionDelegate);
  // The last step of every construction; YES requests a start.
  void didFinishConstructingWithStartBool(bool startBool);

  // The class name of nameString() without a spec.
  virtual const char* classNameString() const { return "ZumbrilNetTransaction"; }
  // The members' stored forms that a batch's stored form holds (deferred); nothing for a single
  // request.
  virtual std::optional<ZMArray> storedFormMembers() const { return std::nullopt; }
  // The record of watched values the next body writes into: made empty for a kind that updates
  // watch values, kept when it exists (a rebuilt body records into the same one); nullptr for the
  // other kinds.
  std::shared_ptr<ZumbrilValidValueArrayDictionary> updatedWatchedValidValueArrayDictionary_prepare();

 private:
  class RunningFlag;
  struct ExchangeOutcome;

  // What only an exchange of its own, or a body that records watched values, needs: made with
  // the first of them (under propertiesMutex_), kept to the end.
  struct ExchangeState {
    std::shared_ptr<ZumbrilValidValueArrayDictionary> updatedWatchedValidValueArrayDictionary;
    std::shared_ptr<ZMURLSession> urlSession;
    std::shared_ptr<ZMTimer> startIsRunningBoolTimeoutTimer;
    std::shared_ptr<ZumbrilBoolValid> serverSuccessBoolValid;  // made at the first answer
    ZMObject requestStartDate;
    double requestStartMonotonicTime = 0;  // the same moment on the clock that measures durations
    double elapsedTimeInterval = 0;
    // Touched by one start at a time (the running flag).
    std::shared_ptr<ZumbrilMultipartPrint> requestMultipartPrint;
    // Touched by the session's callbacks, one exchange at a time.
    std::shared_ptr<ZumbrilMultipartPrint> responseMultipartPrint;
    ZMBytes responseData;
    int httpStatusCodeInteger = -1;
  };
  template <class Field>
  using ExchangeField = Field ExchangeState::*;

  class StoredFormSource;
  // The records a stored form holds encoded, rebuilt; nullptr when it holds none so.
  static std::shared_ptr<const ZumbrilValidValueArrayDictionary> heldValidValueArrayDictionary(const ZMObject& storedForm);

  // Construction (ZumbrilNetTransaction.cpp, ZumbrilNetTransactionStoredForm.cpp, ...Capture.cpp)
  void initialize();
  void tellControllerOfInitialization();
  void restoreValidValueArrayDictionary(const ZMObject& persistedDictionary,
                                        const ZumbrilValidArrayDictionaryPointer& registry);
  // Once every capture has answered: each record of a request-local value is put in the place of
  // its value's record as one that answers from its own fields (the wire form the value gives
  // now), and the request-local values are let go. They are the request's own, made for it and
  // read by nothing else, so a queued request does not keep a value object for each of them.
  // Only where no body of the request can be in the making: a body made from the records it
  // replaces would find their values gone (the start that hands a batchable request to the batch
  // queue, whose batch makes its body later).
  void localValidArrayDictionary_letGo();
  void captureValidValueArrayDictionary(const ZumbrilValidArrayDictionaryPointer& registry);
  // The records a capture takes in at once, placed by their names' ranks (ZumbrilNetTransactionCapture.cpp).
  struct RankedCapture;
  // A permitted value at a position of the format: its record answered at once (taken in, or
  // placed in `ranked` when there is one), or nullptr (looked up again, to answer later).
  void captureValidValue(const std::shared_ptr<ZumbrilValid>& valid, std::shared_ptr<ZumbrilValidValue> validValueAtOnce,
                         RankedCapture* ranked, std::size_t index);
  // capturedValid: the live value the record was looked up from, when known.
  void appendCapturedValidValue(std::shared_ptr<ZumbrilValidValue> validValue,
                                const ZumbrilValid* capturedValid = nullptr);
  // The entry a captured record is kept under (none when it has no name).
  static std::optional<ZumbrilValidValueArrayDictionary::Entry> capturedEntry(
      const std::shared_ptr<ZumbrilValidValue>& validValue, const ZumbrilValid* capturedValid);
  // The captured array, made or copied first when someone else reads it; under propertiesMutex_.
  ZumbrilValidValueArrayDictionary& writableValidValueArrayDictionary();
  void captureDidAnswer();

  // Start routing (ZumbrilNetTransactionStart.cpp)
  // The start request's two halves: the announcement on the calling thread (false when a start
  // is requested already), and the decision on the serial queue.
  bool startBool_set_announce();
  void startBool_set_decide();
  // Takes the hold of startHeldDelegate_ (nullptr when none was taken).
  std::shared_ptr<ZumbrilNetTransactionDelegate> startHeldDelegate_take();
  bool startIsRunningBool_testAndSet();
  // The start of a transaction found complete: a warning, and the send queue lets it go.
  void startAlreadyComplete();
  void withdrawWillBatchAnnouncement();
  void routeToBatchQueue(RunningFlag& runningFlag);
  void routeToSendQueue(RunningFlag& runningFlag);
  void skipAsBlacklisted(RunningFlag& runningFlag);
  void dropForWantOfBody(RunningFlag& runningFlag);
  void requestMultipartPrint_start();
  void startIsRunningBoolTimeoutTimer_arm();
  void startIsRunningBoolTimeoutTimer_disarm();
  void startIsRunningBoolTimeoutTimer_didFire();

  // Exchange (ZumbrilNetTransactionExchange.cpp)
  void postWithRequestBody(RunningFlag& runningFlag);
  void post(std::optional<ZMBytes> requestBodyData, RunningFlag& runningFlag);
  void completeExchange(const std::shared_ptr<ZMURLSession>& session, const std::optional<ZMURLError>& error);
  ExchangeOutcome receiveAnswer(const std::optional<ZMURLError>& error);
  void completeWithOutcome(const ExchangeOutcome& outcome);
  void urlSession_detach(const std::shared_ptr<ZMURLSession>& session);
  void urlSession_invalidate(const std::shared_ptr<ZMURLSession>& session);

  // Completions (ZumbrilNetTransactionCompletion.cpp)
  void reportElapsedTimeInterval();
  std::size_t moveWatchValidValues();
  void postDidCompleteSuccessfullyNotification();
  void runCompletionBlock(ZumbrilNetTransactionSpec::CompletionBlock (ZumbrilNetTransactionSpec::*block)() const,
                          const ZMObject& object);

  std::shared_ptr<ZumbrilSendNetTransactionQueueInterface> sendNetTransactionQueue();
  // Opens the log entry in the slot: made the first time, reset at later exchanges.
  void multipartPrint_start(ExchangeField<std::shared_ptr<ZumbrilMultipartPrint>> slot, const char* titleString);

  template <class Field>
  Field lockedField(const Field& field) const {
    return ZMLockedCopy(propertiesMutex_, field);
  }
  template <class Field>
  void setLockedField(Field& field, Field value) {
    ZMLockedAssign(propertiesMutex_, field, std::move(value));
  }
  // A field of the exchange's part: its initial value while there is no part.
  template <class Field>
  Field exchangeField(ExchangeField<Field> field) const {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return exchange_ ? (*exchange_).*field : initialExchangeState().*field;
  }
  template <class Field>
  void setExchangeField(ExchangeField<Field> field, Field value) {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    exchangeLocked().*field = std::move(value);
  }
  template <class Field>
  Field takeExchangeField(ExchangeField<Field> field) {
    std::lock_guard<std::mutex> lock(propertiesMutex_);
    return exchange_ ? std::exchange((*exchange_).*field, Field()) : Field();
  }
  // Under propertiesMutex_: the part, made when there is none.
  ExchangeState& exchangeLocked();
  // The part as it is made, read when a transaction has none (a batch's member at completion).
  static const ExchangeState& initialExchangeState();

  // Set during construction, before anyone else sees the transaction.
  ZMUUID uuid_;
  bool initializedBool_ = false;  // the controller was told of it, and is told of its end
  bool didInitializePendingBool_ = false;  // to be told with the construction's last step

  // Guards the slots below that other threads read or replace.
  mutable std::mutex propertiesMutex_;
  ZMObject netTransactionSpecNameString_;
  ZumbrilValidArrayDictionaryPointer localValidArrayDictionary_;
  std::shared_ptr<ZumbrilNetTransactionSpec> netTransactionSpec_;
  std::weak_ptr<ZumbrilNetTransactionDelegate> netTransactionDelegate_;
  // Filled on the serial queue while captures answer; only read afterwards.
  std::shared_ptr<ZumbrilValidValueArrayDictionary> validValueArrayDictionary_;
  std::unique_ptr<ExchangeState> exchange_;
  // The delegate, held from a start request until the start routing has handed the transaction
  // on (to a queue, or to its own post): a request accepted just before its tracker goes still
  // finds the queues and the host name it needs.
  std::shared_ptr<ZumbrilNetTransactionDelegate> startHeldDelegate_;
  mutable ZMObject storedForm_;             // the deferred stored form, once asked for
  // The records are held encoded, in storedForm_ (validValueArrayDictionary_ then nullptr).
  bool validValueArrayDictionaryHeldEncodedBool_ = false;
  mutable bool storedFormCompleteBool_ = false;  // the complete flag it was made with

  std::atomic<bool> startBool_{false};
  std::atomic<bool> startIsRunningBool_{false};
  std::atomic<bool> completeBool_{false};
  std::atomic<bool> restoredCompleteBool_{false};
  std::atomic<bool> signaledWillBatchNetTransactionBool_{false};
  std::atomic<std::int64_t> validValueArrayDictionaryPendingQuantity_{0};
  ZumbrilNetTransactionSerialQueue serial_dispatch_queue_t_;
};
