#include "platform/ZMUserDefaults.hpp"

#include <optional>
#include <vector>

#include "platform/ZMApplicationNotifications.hpp"
#include "platform/ZMSQLiteStoreFile.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMStoreWarning.hpp"
#include "platform/ZMStoreWriter.hpp"

ZMUserDefaults::ZMUserDefaults(bool meantToPersist) : meantToPersist_(meantToPersist) {}

// The writer, destroyed with the members, writes what is still pending.
ZMUserDefaults::~ZMUserDefaults() { ZMNotificationCenter::defaultCenter().removeObserver(resignActiveObserver_); }

std::shared_ptr<ZMUserDefaults> ZMUserDefaults::inMemoryUserDefaults() {
  return std::shared_ptr<ZMUserDefaults>(new ZMUserDefaults(false));
}

std::shared_ptr<ZMUserDefaults> ZMUserDefaults::userDefaultsWithPath(std::string path) {
  std::shared_ptr<ZMUserDefaults> store(new ZMUserDefaults(true));
  std::vector<ZMSQLiteStoreFile::Row> rows;
  std::string problem = "no path is set";
  std::unique_ptr<ZMSQLiteStoreFile> file;
  if (!path.empty() && ZMSQLiteStoreFile::isReadOnlyFile(path)) {
    // Its values are read all the same, so that the install keeps what it had.
    std::size_t listValueCount = 0;
    if (ZMSQLiteStoreFile::readReadOnly(path, rows, listValueCount, &problem)) {
      ZMStoreWarning("cannot write the store file " + path +
                     " (it is read-only): its values are read and changes are kept in memory only; no queued "
                     "request is restored from it, as its removal could not be recorded (" +
                     std::to_string(listValueCount) + " stored lists left out)");
    } else {
      ZMStoreWarning("cannot use the store file " + path + " (it is read-only and " + problem +
                     "); values are kept in memory only");
    }
  } else {
    if (!path.empty()) file = ZMSQLiteStoreFile::open(path, rows, &problem);
    if (!file) ZMStoreWarning("cannot use the store file " + path + " (" + problem + "); values are kept in memory only");
  }
  // Also without a file: rows read from a damaged one that no new file could take.
  for (ZMSQLiteStoreFile::Row& row : rows) {
    // An element of a list that cannot be read is skipped, and the list keeps the others in order.
    ZMObject value = row.value(&problem, [&](const std::string& reason) {
      ZMStoreWarning("ignored an element of the stored list of key \"" + row.key + "\" in " + path + ": " + reason);
    });
    if (value.isNil()) {
      ZMStoreWarning("ignored the stored value of key \"" + row.key + "\" in " + path + ": " + problem);
      continue;
    }
    store->values_.setObject(std::move(value), std::move(row.key));
  }
  if (!file) return store;
  store->maximumEntryBytes_ = file->maximumEntryBytes();
  // The writer ends before the store's members: its last write may still read them.
  ZMUserDefaults* const contents = store.get();
  store->writer_ = std::make_unique<ZMStoreWriter>(std::move(file), [contents] { return contents->contents(); });
  store->observeResignActive();
  return store;
}

ZMStoreBatch ZMUserDefaults::contents() const {
  ZMStoreBatch batch;
  for (const auto& [key, value] : dictionaryRepresentation()) batch.put(key, value);
  return batch;
}

void ZMUserDefaults::observeResignActive() {
  std::weak_ptr<ZMUserDefaults> weak = weak_from_this();
  // The notification is delivered before the host's call returns: write now, while the app still runs.
  resignActiveObserver_ = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZMApplicationWillResignActiveNotification, nullptr, [weak](const ZMNotification&) {
        if (auto store = weak.lock()) store->synchronize();
      });
}

ZMObject ZMUserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.objectForKey(key);
}

bool ZMUserDefaults::setObject(ZMObject value, std::string key) {
  if (value.isNil()) {
    removeObjectForKey(key);
    return true;
  }
  // Checked here, encoded only by the writer (never for a store in memory).
  std::string problem;
  if (!ZMStoreEncoding::check(value, &problem)) {
    ZMStoreWarning("refused the value for key \"" + key + "\": " + problem);
    return false;
  }
  const std::size_t encodedBytes = writer_ ? ZMStoreEncoding::encodedSize(value) : 0;
  if (writer_ && key.size() + encodedBytes > maximumEntryBytes_) {
    ZMStoreWarning("refused the value for key \"" + key + "\": with its key it takes " +
                   std::to_string(key.size() + encodedBytes) + " bytes, more than the " +
                   std::to_string(maximumEntryBytes_) + " a row of the store file holds");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (writer_) writer_->enqueue(key, value);
  values_.setObject(std::move(value), std::move(key));
  return true;
}

void ZMUserDefaults::removeObjectForKey(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.removeObjectForKey(key);
  // Also when memory holds nothing: the file may keep a row that could not be read.
  if (writer_) writer_->enqueue(std::string(key), ZMObject());
}

ZMUserDefaults::WriteStatistics ZMUserDefaults::writeStatistics() const {
  if (!writer_) return {};
  const ZMSQLiteStoreFile::Statistics statistics = writer_->statistics();
  return {statistics.rowCount, statistics.byteCount};
}

bool ZMUserDefaults::synchronize() { return writer_ ? writer_->flush() : !meantToPersist_; }

ZMDictionary ZMUserDefaults::dictionaryRepresentation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}
