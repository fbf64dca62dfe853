#include "platform/ZMStoreWriter.hpp"

#include <utility>

#include "platform/ZMStoreWarning.hpp"
#include "platform/ZMThreadName.hpp"

ZMStoreWriter::ZMStoreWriter(std::unique_ptr<ZMSQLiteStoreFile> file, Contents contents)
    : file_(std::move(file)), contents_(std::move(contents)), thread_([this] { run(); }) {}

ZMStoreWriter::~ZMStoreWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (!flush()) ZMStoreWarning("changes to " + file_->path() + " were lost: the file refused them");
}

ZMSQLiteStoreFile::Statistics ZMStoreWriter::statistics() {
  std::lock_guard<std::mutex> commit(commitMutex_);
  return file_->statistics();
}

void ZMStoreWriter::enqueue(std::string key, ZMObject value) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.put(std::move(key), std::move(value));
    first = !changed_;
    changed_ = true;
  }
  if (first) wake_.notify_one();
}

void ZMStoreWriter::run() {
  ZMNameCurrentThread("zumbril-store");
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
  if (batch.empty() && !refilling_) return true;
  // Taken after the changes above, so it holds them all.
  if (refilling_) batch = contents_();
  std::string problem;
  ZMSQLiteStoreFile::CommitResult result = file_->commit(batch, &problem);
  if (result == ZMSQLiteStoreFile::CommitResult::Damaged && mayStartOver_) result = startOver(batch, problem);
  if (result == ZMSQLiteStoreFile::CommitResult::Committed) {
    failing_ = false;
    refilling_ = false;
    mayStartOver_ = true;
    return true;
  }
  if (!failing_) {
    ZMStoreWarning("cannot write " + std::to_string(batch.size()) + " changes to " + file_->path() + " (" + problem +
                   "); they stay queued for the next write");
  }
  failing_ = true;
  // A new file is refilled from the store next time; else later changes win over the failed ones,
  // and the whole is written as one batch next time.
  if (refilling_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  batch.absorb(std::move(pending_));
  pending_ = std::move(batch);
  return false;
}

ZMSQLiteStoreFile::CommitResult ZMStoreWriter::startOver(ZMStoreBatch& batch, std::string& problem) {
  // Once until a write succeeds: a new file that is damaged at once is not set aside again and again.
  mayStartOver_ = false;
  const std::string damage = problem;
  const std::optional<std::string> aside = file_->startOver(&problem);
  if (!aside) {
    ZMStoreWarning("the store file " + file_->path() + " is damaged (" + damage + ") and no new one can be started (" +
                   problem + "); changes are kept in memory only");
    failing_ = true;
    return ZMSQLiteStoreFile::CommitResult::Failed;
  }
  refilling_ = true;
  batch = contents_();
  ZMStoreWarning("the store file " + file_->path() + " is damaged (" + damage + "); it was moved to " + *aside +
                 " and a new one started with the " + std::to_string(batch.size()) + " values held");
  return file_->commit(batch, &problem);
}
