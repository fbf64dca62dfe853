#include "platform/ZMUserDefaults.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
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
// checked in runs, ahead on the pool's threads where the scheduler has them. The first reader
// takes the runs checked already and checks the others itself, from the last (meeting the pool's
// workers as they go on from the first); one that a worker is checking it checks too rather than
// wait for a thread that may not be running.
struct ZMUserDefaults::UndecodedValue {
  // About so many bytes of elements are checked at a time.
  static constexpr std::size_t kRunBytes = 32 * 1024;
  static constexpr std::size_t kAheadWorkerCount = 2;

  // kReaderTaken: the first reader's own, checked by it alone (kTaken: a worker's).
  enum RunState : int { kUnchecked, kTaken, kChecked, kReaderTaken };

  struct Run {
    std::size_t slot = 0;
    std::size_t begin = 0;  // the run's elements of the slot's list: [begin, end)
    std::size_t end = 0;
    std::atomic<int> state{kUnchecked};
    // Once checked by a worker, or as far as the reader has checked it (`done` of them):
    std::vector<ZMObject> elements;    // nil for one that cannot be read,
    std::vector<std::string> reasons;  // and why
    std::size_t done = 0;
  };

  struct Checked {
    std::vector<ZMObject> elements;
    std::vector<std::string> reasons;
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

  // The run's elements from the `done`-th on, counting them in `done`; with takeBool, keeping the
  // bytes themselves (only for a run no other thread may read: the reader's own), else copies.
  void check(const Run& run, bool takeBool, std::vector<ZMObject>& elements, std::vector<std::string>& reasons,
             std::size_t& done) {
    elements.resize(run.end - run.begin);
    reasons.resize(run.end - run.begin);
    std::vector<std::string>& list = row.listElements[run.slot];
    for (; run.begin + done < run.end; ++done) {
      const std::size_t index = run.begin + done;
      std::string* const reason = &reasons[done];
      elements[done] = takeBool ? ZMStoreEncoding::decodeDeferred(std::move(list[index]), reason)
                                : ZMStoreEncoding::decodeDeferred(std::string_view(list[index]), reason);
    }
  }

  // Hands the checks of the runs to the pool, when its threads run them by themselves: a few
  // workers, each taking the runs in order that none has taken, so that on a busy machine the
  // checks ahead do not crowd out the thread that opened the store.
  static void checkAhead(const std::shared_ptr<UndecodedValue>& undecoded) {
    const std::shared_ptr<ZMSchedulerBackend> backend = ZMScheduler::backendIfMade();
    if (!dynamic_cast<ZMThreadedScheduler*>(backend.get())) return;
    const std::shared_ptr<ZMQueueCore> pool = backend->globalQueue();
    const std::size_t workers = std::min<std::size_t>(kAheadWorkerCount, undecoded->runs.size());
    for (std::size_t worker = 0; worker < workers; ++worker) {
      pool->async([undecoded] {
        for (const std::unique_ptr<Run>& run : undecoded->runs) {
          int unchecked = kUnchecked;
          if (!run->state.compare_exchange_strong(unchecked, kTaken, std::memory_order_acq_rel)) continue;
          std::size_t done = 0;
          undecoded->check(*run, false, run->elements, run->reasons, done);
          run->state.store(kChecked, std::memory_order_release);
        }
      });
    }
  }

  // Nothing a later reader needs is given up before the value is made, so that a read that throws
  // (out of memory) leaves the next one to make it whole; its warnings are given once it is made,
  // so that a log sink that throws cannot stop it halfway.
  const ZMObject& decoded() {
    std::vector<std::string> warnings;
    std::call_once(once, [this, &warnings] {
      std::vector<Checked> copies(runs.size());  // of the runs a worker is checking still
      std::vector<const Run*> own(runs.size());  // else the run's own results
      for (std::size_t i = runs.size(); i-- > 0;) {
        Run& run = *runs[i];
        int state = kUnchecked;
        if (run.state.compare_exchange_strong(state, kReaderTaken, std::memory_order_acq_rel) ||
            state == kReaderTaken) {
          check(run, true, run.elements, run.reasons, run.done);
          own[i] = &run;
        } else if (state == kChecked) {
          own[i] = &run;
        } else {
          std::size_t done = 0;
          check(run, false, copies[i].elements, copies[i].reasons, done);
        }
      }
      std::vector<std::string> made;
      // Each element is taken once: the row makes each list once.
      ZMObject madeValue = decodedRowValue(
          row, path,
          [&](std::size_t slot, std::size_t index, std::string* reason) {
            const auto found = std::upper_bound(runs.begin(), runs.end(), std::pair(slot, index),
                                                [](const std::pair<std::size_t, std::size_t>& at, const auto& run) {
                                                  return at < std::pair(run->slot, run->begin);
                                                });
            const std::size_t i = static_cast<std::size_t>(found - runs.begin()) - 1;
            const std::size_t at = index - runs[i]->begin;
            const std::vector<ZMObject>& elements = own[i] ? own[i]->elements : copies[i].elements;
            const std::vector<std::string>& reasons = own[i] ? own[i]->reasons : copies[i].reasons;
            if (reason) *reason = reasons[at];
            return elements[at];
          },
          [&made](std::string warning) { made.push_back(std::move(warning)); });
      value = std::move(madeValue);
      warnings = std::move(made);
      for (std::size_t i = 0; i < runs.size(); ++i) {
        if (own[i]) {
          runs[i]->elements = {};
          runs[i]->reasons = {};
        }
      }
    });
    for (const std::string& warning : warnings) ZMStoreWarning(warning);
    return value;
  }

  // The value a row holds, nil when it cannot be read, warning of what cannot be read.
  static ZMObject decodedRowValue(const ZMSQLiteStoreFile::Row& row, const std::string& path,
                                  const ZMSQLiteStoreFile::Row::ElementDecoder& element = nullptr,
                                  const std::function<void(std::string)>& warn = nullptr) {
    const auto warning = [&warn](std::string text) {
      if (warn) {
        warn(std::move(text));
      } else {
        ZMStoreWarning(text);
      }
    };
    std::string problem;
    // An element of a list that cannot be read is skipped, and the list keeps the others in order.
    ZMObject value = row.value(
        &problem,
        [&](const std::string& reason) {
          warning("ignored an element of the stored list of key \"" + row.key + "\" in " + path + ": " + reason);
        },
        element);
    if (value.isNil()) warning("ignored the stored value of key \"" + row.key + "\" in " + path + ": " + problem);
    return value;
  }

  // Kept while the value lives: a worker may still be checking a run the reader checked too.
  ZMSQLiteStoreFile::Row row;
  const std::string path;
  std::vector<std::unique_ptr<Run>> runs;  // in the order of their slots and elements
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
