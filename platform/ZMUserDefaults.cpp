#include "platform/ZMUserDefaults.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ZMApplicationNotifications.hpp"
#include "platform/ZMScheduler.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMSQLiteStoreFile.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMStoreWarning.hpp"
#include "platform/ZMStoreWriter.hpp"

// A row whose value holds lists (a queue's stored requests): the bytes of its value and of its
// lists' elements as the file gave them. Decoding them takes most of an open's time, and only the
// value's reader needs them: the value is decoded at its first read, with the warnings the open
// would have given. Most of that is checking each element whole, each on its own: the elements are
// checked in runs, ahead on the pool's threads where the scheduler has them, and the first reader
// checks any run none has taken yet (from the last, meeting the pool's workers as they go on from
// the first) and waits for those being checked.
struct ZMUserDefaults::UndecodedValue {
  // About so many bytes of elements are checked at a time.
  static constexpr std::size_t kRunBytes = 32 * 1024;

  struct Run {
    std::size_t slot = 0;
    std::size_t begin = 0;  // the run's elements of the slot's list: [begin, end)
    std::size_t end = 0;
    std::once_flag once;
    std::vector<ZMObject> elements;    // nil for one that cannot be read,
    std::vector<std::string> reasons;  // and why
  };

  UndecodedValue(ZMSQLiteStoreFile::Row readRow, std::string filePath)
      : row(std::move(readRow)), path(std::move(filePath)) {
    for (std::size_t slot = 0; slot < row.listElements.size(); ++slot) {
      const std::vector<std::string>& list = row.listElements[slot];
      for (std::size_t begin = 0; begin < list.size();) {
        auto run = std::make_unique<Run>();
        run->slot = slot;
        run->begin = begin;
        std::size_t bytes = 0;
        while (begin < list.size() && (begin == run->begin || bytes < kRunBytes)) bytes += list[begin++].size();
        run->end = begin;
        runs.push_back(std::move(run));
      }
    }
  }

  void check(Run& run) {
    std::call_once(run.once, [&] {
      run.elements.resize(run.end - run.begin);
      run.reasons.resize(run.end - run.begin);
      // Each element's bytes are this run's alone: the element keeps them.
      std::vector<std::string>& list = row.listElements[run.slot];
      for (std::size_t index = run.begin; index < run.end; ++index) {
        run.elements[index - run.begin] =
            ZMStoreEncoding::decodeDeferred(std::move(list[index]), &run.reasons[index - run.begin]);
      }
    });
  }

  // Hands the checks of the runs to the pool, when its threads run them by themselves.
  static void checkAhead(const std::shared_ptr<UndecodedValue>& undecoded) {
    const std::shared_ptr<ZMSchedulerBackend> backend = ZMScheduler::backendIfMade();
    if (!dynamic_cast<ZMThreadedScheduler*>(backend.get())) return;
    const std::shared_ptr<ZMQueueCore> pool = backend->globalQueue();
    for (const std::unique_ptr<Run>& run : undecoded->runs) {
      pool->async([undecoded, run = run.get()] { undecoded->check(*run); });
    }
  }

  const ZMObject& decoded() {
    std::call_once(once, [this] {
      for (auto run = runs.rbegin(); run != runs.rend(); ++run) check(**run);
      // Each element is taken once: the row makes each list once.
      value = decodedRowValue(row, path, [this](std::size_t slot, std::size_t index, std::string* reason) {
        const auto found = std::upper_bound(runs.begin(), runs.end(), std::pair(slot, index),
                                            [](const std::pair<std::size_t, std::size_t>& at, const auto& run) {
                                              return at < std::pair(run->slot, run->begin);
                                            });
        Run& run = **std::prev(found);
        if (reason) *reason = std::move(run.reasons[index - run.begin]);
        return std::move(run.elements[index - run.begin]);
      });
      row = {};
    });
    return value;
  }

  // The value a row holds, nil when it cannot be read, warning of what cannot be read.
  static ZMObject decodedRowValue(const ZMSQLiteStoreFile::Row& row, const std::string& path,
                                  const ZMSQLiteStoreFile::Row::ElementDecoder& element = nullptr) {
    std::string problem;
    // An element of a list that cannot be read is skipped, and the list keeps the others in order.
    ZMObject value = row.value(
        &problem,
        [&](const std::string& reason) {
          ZMStoreWarning("ignored an element of the stored list of key \"" + row.key + "\" in " + path + ": " + reason);
        },
        element);
    if (value.isNil()) ZMStoreWarning("ignored the stored value of key \"" + row.key + "\" in " + path + ": " + problem);
    return value;
  }

  ZMSQLiteStoreFile::Row row;
  const std::string path;
  // In the order of their slots and elements; kept (emptied) once decoded, for checks handed to the
  // pool that come late.
  std::vector<std::unique_ptr<Run>> runs;
  std::once_flag once;
  ZMObject value;  // once decoded; nil when it could not be read
};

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
    if (!row.listElements.empty()) {
      std::string key = row.key;
      auto undecoded = std::make_shared<UndecodedValue>(std::move(row), path);
      UndecodedValue::checkAhead(undecoded);
      store->values_.setObject(ZMObject::opaque(std::move(undecoded), "(undecoded)"), std::move(key));
      continue;
    }
    ZMObject value = UndecodedValue::decodedRowValue(row, path);
    if (!value.isNil()) store->values_.setObject(std::move(value), std::move(row.key));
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
  ZMObject value;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    value = values_.objectForKey(key);
  }
  return value.isOpaque() ? decodedValue(key, value) : value;
}

ZMObject ZMUserDefaults::decodedValue(std::string_view key, const ZMObject& placeholder) const {
  // Opaque values are refused by setObject: an opaque value held by the store is a placeholder.
  auto* undecoded = static_cast<UndecodedValue*>(const_cast<void*>(placeholder.opaquePayload().get()));
  // Others' reads and writes go on meanwhile; a second reader of the key waits for this decoding.
  ZMObject value = undecoded->decoded();
  std::lock_guard<std::mutex> lock(mutex_);
  // Unless a write replaced the placeholder meanwhile (this read then came before it).
  const ZMObject* held = values_.find(key);
  if (held && ZMObject::identical(*held, placeholder)) {
    if (value.isNil()) {
      values_.removeObjectForKey(key);
    } else {
      values_.setObject(value, std::string(key));
    }
  }
  return value;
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
  std::unique_lock<std::mutex> lock(mutex_);
  const auto isPlaceholder = [](const ZMDictionary::Entry& entry) { return entry.second.isOpaque(); };
  if (std::none_of(values_.begin(), values_.end(), isPlaceholder)) return values_;
  const ZMDictionary held = values_;
  lock.unlock();
  for (const auto& [key, value] : held) {
    if (value.isOpaque()) decodedValue(key, value);
  }
  // No placeholder is made after the open: those seen are decoded, or replaced by writes.
  lock.lock();
  return values_;
}
