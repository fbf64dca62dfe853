#pragma once
// Writes the store's changes behind, on a background thread of its own.
//
// Changes queued within a short window are coalesced into one batch, and batches are committed one
// at a time in the order their changes were queued, each in one transaction; so whatever a crash
// leaves on disk is the state after some prefix of the changes. flush() writes what is queued at
// once, on the caller's thread, after any batch already being written.

#include <chrono>
#include <condition_variable>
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

  explicit ZMStoreWriter(std::unique_ptr<ZMSQLiteStoreFile> file);
  // Stops the thread and writes what is still queued.
  ~ZMStoreWriter();
  ZMStoreWriter(const ZMStoreWriter&) = delete;
  ZMStoreWriter& operator=(const ZMStoreWriter&) = delete;

  // Queues a change of key: its encoded value, or nothing for a removal. Safe from any thread; the
  // caller orders concurrent changes of one key.
  void enqueue(std::string key, std::optional<std::string> encodedValue);

  // Writes every change queued so far; false (with a warning) when the file refused them, which
  // then stay queued for the next attempt.
  bool flush();

 private:
  void run();

  const std::unique_ptr<ZMSQLiteStoreFile> file_;
  // Held while a batch is taken and written, so batches reach the file in the order they were taken.
  std::mutex commitMutex_;
  bool failing_ = false;  // the last write failed: warn once per run of failures (commitMutex_)
  std::mutex mutex_;      // guards the members below
  std::condition_variable wake_;
  ZMStoreBatch pending_;
  bool changed_ = false;  // a change was queued since the last batch was taken
  bool stopping_ = false;
  std::thread thread_;    // last: starts once everything above is set up
};
