#pragma once
// Writes the store's changes behind, on a background thread of its own.
//
// Changes queued within a short window are coalesced into one batch, and batches are committed one
// at a time in the order their changes were queued, each in one transaction; so whatever a crash
// leaves on disk is the state after some prefix of the changes. flush() writes what is queued at
// once, on the caller's thread, after any batch already being written.
//
// A write that finds the file damaged sets it aside and starts a new one, into which it writes
// everything the store holds; so the process loses nothing it had.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/ZMSQLiteStoreFile.hpp"
#include "platform/ZMStoreBatch.hpp"

class ZMStoreWriter {
 public:
  // How long the first change waits for others to join its batch.
  static constexpr std::chrono::milliseconds kCoalescingDelay{20};

  // Every key and encoded value the store holds, as of the call; called while a batch is written.
  using Contents = std::function<ZMStoreBatch()>;

  ZMStoreWriter(std::unique_ptr<ZMSQLiteStoreFile> file, Contents contents);
  // Stops the thread and writes what is still queued.
  ~ZMStoreWriter();
  ZMStoreWriter(const ZMStoreWriter&) = delete;
  ZMStoreWriter& operator=(const ZMStoreWriter&) = delete;

  // Queues a change of key: its value (encoded when it is written), or nil for a removal. Safe from
  // any thread; the caller orders concurrent changes of one key.
  void enqueue(std::string key, ZMObject value);

  // What the file has been given so far.
  ZMSQLiteStoreFile::Statistics statistics();

  // Writes every change queued so far; false (with a warning) when the file refused them, which
  // then stay queued for the next attempt.
  bool flush();

 private:
  void run();
  // After a write found the file damaged (problem says how): a new file, and everything into it.
  ZMSQLiteStoreFile::CommitResult startOver(ZMStoreBatch& batch, std::string& problem);

  const std::unique_ptr<ZMSQLiteStoreFile> file_;
  const Contents contents_;
  // Held while a batch is taken and written, so batches reach the file in the order they were taken.
  std::mutex commitMutex_;
  // Guarded by commitMutex_:
  bool failing_ = false;       // the last write failed: warn once per run of failures
  bool refilling_ = false;     // the file is new: its next write is everything the store holds
  bool mayStartOver_ = true;   // no new file was started since the last write that succeeded
  std::mutex mutex_;      // guards the members below
  std::condition_variable wake_;
  ZMStoreBatch pending_;
  bool changed_ = false;  // a change was queued since the last batch was taken
  bool stopping_ = false;
  std::thread thread_;    // last: starts once everything above is set up
};
