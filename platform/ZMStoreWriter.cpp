#include "platform/ZMStoreWriter.hpp"

#include <utility>

#include "platform/ZMStoreWarning.hpp"

ZMStoreWriter::ZMStoreWriter(std::unique_ptr<ZMSQLiteStoreFile> file)
    : file_(std::move(file)), thread_([this] { run(); }) {}

ZMStoreWriter::~ZMStoreWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (!flush()) ZMStoreWarning("changes to " + file_->path() + " were lost: the file refused them");
}

void ZMStoreWriter::enqueue(std::string key, std::optional<std::string> encodedValue) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.put(std::move(key), std::move(encodedValue));
    first = !changed_;
    changed_ = true;
  }
  if (first) wake_.notify_one();
}

void ZMStoreWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return changed_ || stopping_; });
    // Let the burst that this change began join its batch.
    if (!stopping_) wake_.wait_for(lock, kCoalescingDelay, [this] { return stopping_; });
    if (stopping_) return;  // the destructor writes the rest
    lock.unlock();
    flush();
    lock.lock();
  }
}

bool ZMStoreWriter::flush() {
  std::lock_guard<std::mutex> commit(commitMutex_);
  ZMStoreBatch batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(batch, pending_);
    changed_ = false;
  }
  if (batch.empty()) return true;
  std::string problem;
  if (file_->commit(batch, &problem)) {
    failing_ = false;
    return true;
  }
  if (!failing_) {
    ZMStoreWarning("cannot write " + std::to_string(batch.size()) + " changes to " + file_->path() + " (" + problem +
                   "); they stay queued for the next write");
  }
  failing_ = true;
  // Later changes win over the failed ones; the whole is written as one batch next time.
  std::lock_guard<std::mutex> lock(mutex_);
  batch.absorb(std::move(pending_));
  pending_ = std::move(batch);
  return false;
}
