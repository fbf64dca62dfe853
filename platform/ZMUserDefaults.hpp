#pragma once
// ZMUserDefaults: the persistent key-value store of storable ZMObjects.
//
// Reads come from memory; a write is visible to the next read at once and reaches the store's file
// behind, coalesced, within tens of milliseconds, in the order of the writes: after a crash the file
// holds the state after some prefix of the sets and removals. synchronize() writes at once, and so
// does the app resigning active (kZMApplicationWillResignActiveNotification on the default centre)
// and the end of a store (its destruction; for the standard store, the end of the process).
//
// Every kind but opaque is held losslessly, kinds included; a value holding an opaque object
// anywhere, or one too large for a row of the file, is refused. One process owns a store file at a
// time: a store whose file is owned by another process, or cannot be opened, warns and keeps its
// values in memory only. A file that may not be written (read-only) is read all the same, but for
// the values that refer to lists (a queue's: a removal from them could not be recorded), and the
// store keeps its changes in memory, with a warning. A file found damaged (at open or by a write) or of another schema is set
// aside with a warning, and a new one holds everything the store has. Values are encoded for the
// file on the writer's thread, not by setObject. A list that changes a little at a time (a deferred
// array of a ZMStoredList, within a value) is kept in the file one row per element, so that setting
// the value again writes the elements that changed; a value holding such a list is read from the
// file at the open but decoded only when it is first read (each element checked whole, and made
// only when it is first read itself), its elements checked ahead meanwhile on two of the pool's
// workers when the scheduler has threads: a queue of a thousand requests opens in about 3 ms, and
// what is left of its decoding is done by the queue's first read.
// All operations are safe from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ZMNotificationCenter.hpp"
#include "platform/ZMObject.hpp"

class ZMStoreBatch;
class ZMStoreWriter;

class ZMUserDefaults : public std::enable_shared_from_this<ZMUserDefaults> {
 public:
  // The process-wide store: the one put in place with setStandardUserDefaults, else the store at
  // standardStorePath(), opened on first use.
  static std::shared_ptr<ZMUserDefaults> standardUserDefaults();
  // Puts a store of the host's (or a test's) in place of the standard one; nullptr goes back to the
  // store at standardStorePath().
  static void setStandardUserDefaults(std::shared_ptr<ZMUserDefaults> userDefaults);
  // Where the standard store's file lives; read when the standard store is first opened. An empty
  // path restores the default.
  static void setStandardStorePath(std::string path);
  static std::string standardStorePath();
  // The default place: "ZumbrilTrackeriOS/UserDefaults.sqlite" under $XDG_DATA_HOME, else under
  // ~/.local/share; empty when no home folder is known.
  static std::string defaultStorePath();

  // A store that keeps its values in memory only.
  static std::shared_ptr<ZMUserDefaults> inMemoryUserDefaults();
  // The store on the file at path, created when missing.
  static std::shared_ptr<ZMUserDefaults> userDefaultsWithPath(std::string path);

  ~ZMUserDefaults();
  ZMUserDefaults(const ZMUserDefaults&) = delete;
  ZMUserDefaults& operator=(const ZMUserDefaults&) = delete;

  // The value stored under key; nil when there is none.
  ZMObject objectForKey(std::string_view key) const;
  // Stores value under key; a nil value removes the key. False (storing nothing, with a warning) for
  // a value holding an opaque object, nested deeper than the store can read back, or larger than a
  // row of the store's file can hold (a deferred value counting as the reference its row holds).
  bool setObject(ZMObject value, std::string key);
  void removeObjectForKey(std::string_view key);
  // Writes pending changes to the file now; false when they could not be written, or when the
  // store was meant to be persistent but runs in memory.
  bool synchronize();
  // Every key and value held.
  ZMDictionary dictionaryRepresentation() const;

  // True when the store writes to a file; false for an in-memory store, or one that fell back to
  // memory.
  bool isPersistent() const { return writer_ != nullptr; }

  // What has been written to the file since it was opened: rows set or removed, and the encoded
  // bytes of the values and elements set. Nothing for a store in memory.
  struct WriteStatistics {
    std::uint64_t rowCount = 0;
    std::uint64_t byteCount = 0;
  };
  WriteStatistics writeStatistics() const;

 private:
  // A value held in the file's bytes until its first read (see ZMUserDefaults.cpp).
  struct UndecodedValue;

  explicit ZMUserDefaults(bool meantToPersist);
  void observeResignActive();
  // The value under key held as undecoded (the placeholder read under it): decoded now, once for
  // every reader of the key, outside the lock, and put in the placeholder's place.
  ZMObject decodedValue(std::string_view key, const ZMObject& placeholder) const;
  // Every key and its value, for a new file in place of a damaged one.
  ZMStoreBatch contents() const;

  const bool meantToPersist_;
  mutable std::mutex mutex_;  // guards values_ and orders the changes handed to the writer
  // A value not decoded yet is held as an opaque placeholder, a kind no stored value can have;
  // the reads that decode it put the value in its place.
  mutable ZMDictionary values_;
  std::size_t maximumEntryBytes_ = 0;  // of a key and its encoded value; set with writer_
  // Destroyed before the members above, which its last write reads.
  std::unique_ptr<ZMStoreWriter> writer_;  // nothing: in memory only
  ZMObserverToken resignActiveObserver_;
};
