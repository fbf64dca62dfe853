#pragma once
// The store's file: one SQLite database in WAL mode with one row per key, owned by one process at a
// time through a lock file beside it. The database and its -wal and -shm files are created readable
// by their owner only. A value holding a list (a deferred array of a ZMStoredList) keeps that list
// one row per element beside its own row, so that a change of the list writes the elements that
// changed; the file gives back the space of what was removed as it goes. Values are written in the
// compact form of the store's encoding (ZMStoreEncodingCompact.hpp) where it is the shorter; rows in
// the plain form, as earlier files hold them, read as they always did.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ZMStoreBatch.hpp"

struct sqlite3;
struct sqlite3_stmt;
class ZMFileLock;

class ZMSQLiteStoreFile {
 public:
  struct Row {
    std::string key;
    std::string encodedValue;
    // The encoded elements of each list the value refers to, by slot, in order.
    std::vector<std::vector<std::string>> listElements;

    // The element at `index` of list `slot` as a value: checked whole, made when it is first read;
    // nil (and the reason) when it cannot be read.
    using ElementDecoder = std::function<ZMObject(std::size_t slot, std::size_t index, std::string* reason)>;

    // The value the row holds, its lists in place; nil (and the reason) when it cannot be read. An
    // element that cannot be read is left out of its list, and told to `skipped` with the reason.
    // The elements are decoded by `element` when one is given (one decoded ahead, say).
    ZMObject value(std::string* problem, const std::function<void(const std::string&)>& skipped,
                   const ElementDecoder& element = nullptr) const;
    // What `value` decodes an element with by default.
    ZMObject decodedElement(std::size_t slot, std::size_t index, std::string* reason) const;
  };
  // What commits have written: rows set or removed, and the bytes of the values set.
  struct Statistics {
    std::uint64_t rowCount = 0;
    std::uint64_t byteCount = 0;
  };

  enum class CommitResult {
    Committed,  // the batch is written (but for the changes left out with a warning)
    Failed,     // nothing is written; the file may take it later (full, busy, read-only)
    Damaged,    // nothing is written: the file is damaged
  };

  // Opens the store file at path, creating it and its folder when missing, and reads its rows in
  // the order their keys were first stored. The file's lock is taken first, without waiting. A file
  // that turns out not to be a database, to be damaged (checked at open, within a time bound) or to
  // be a database of another schema is renamed aside (with a warning) and a new one started; the new
  // one holds every row of a damaged file that could still be read, and so does rows. Nothing, and
  // the reason, when the file cannot be owned or opened.
  static std::unique_ptr<ZMSQLiteStoreFile> open(const std::string& path, std::vector<Row>& rows,
                                                 std::string* problem);

  // Whether the file at path exists and is not to be written: its mode grants writing to no one
  // (which the superuser would pass over), or this process may not write it.
  static bool isReadOnlyFile(const std::string& path);
  // Reads the rows of such a file, writing nothing to it or beside it, in the order their keys were
  // first stored: every row that can be read but those whose value refers to lists (a removal from
  // them could not be recorded, so what left them would come back at every launch), which are
  // counted in listValueCount. False (and the reason) when the file cannot be read as a store.
  static bool readReadOnly(const std::string& path, std::vector<Row>& rows, std::size_t& listValueCount,
                           std::string* problem);

  ~ZMSQLiteStoreFile();
  ZMSQLiteStoreFile(const ZMSQLiteStoreFile&) = delete;
  ZMSQLiteStoreFile& operator=(const ZMSQLiteStoreFile&) = delete;

  // Writes the batch in one transaction. A change that the file refuses by itself (too large, or
  // refused by a constraint) is left out with a warning naming its key, and the rest is written;
  // any other failure writes nothing (the reason in problem). Calls must not overlap.
  CommitResult commit(const ZMStoreBatch& batch, std::string* problem);

  // After a commit found the file damaged: moves it aside and starts a new, empty file at the same
  // path; the name it was moved to, or nothing (and the reason) when that failed.
  std::optional<std::string> startOver(std::string* problem);

  // The most bytes that a key and its encoded value may take together in one row.
  std::size_t maximumEntryBytes() const { return maximumEntryBytes_; }

  const std::string& path() const { return path_; }
  const Statistics& statistics() const { return statistics_; }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  struct Closer {
    void operator()(sqlite3* database) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;
  using Lists = std::vector<std::shared_ptr<const ZMDeferredValue>>;

  // What connecting found in the file.
  enum class Health { Sound, Damaged, Foreign, Unusable };

  ZMSQLiteStoreFile(std::string path, std::unique_ptr<ZMFileLock> lock);
  // Opens the database and reads its rows (all that can be read, when it is damaged).
  Health connect(std::vector<Row>& rows, std::string* problem);
  void disconnect();
  int prepare(const char* sql, Statement& statement);
  int failure(int code, std::string* problem) const;
  static Health healthOf(int code);
  // Steps a statement that gives no rows and resets it; SQLITE_DONE, or the code and the reason.
  int run(sqlite3_stmt* statement, std::string* problem);
  // One change of a batch: the value's row, and the rows of its lists that changed.
  int write(const ZMStoreBatch::Change& change, Lists& lists, std::string* problem);
  int writeLists(const std::string& key, const Lists& lists, std::string* problem);
  int writeElement(const std::string& key, std::int64_t slot, std::int64_t id, const ZMObject* value,
                   std::string* problem);
  int removeElements(const std::string& key, std::int64_t fromSlot, std::int64_t toSlot, std::string* problem);
  // Reads the list elements of the rows read.
  int readListElements(std::vector<Row>& rows, std::string* problem);
  // After a commit: gives back free pages once there are many.
  void shrink();
  void rollbackIfOpen();
  // True for a file that holds no table yet, or whose "entries" table is the one this store makes.
  int isStoreSchema(bool& ours, std::string* problem);
  // Whether the file has no page yet (it was just made).
  int isEmptyFile(bool& emptyBool);
  // Reads every row that can be read, noting in damaged whether some could not; SQLITE_DONE, or
  // the code of a failure that is no damage.
  int readReadableRows(std::vector<Row>& rows, bool& damaged, std::string* problem);
  // Reads the rows from rowid `from` on; SQLITE_DONE, or the code of the first row that failed.
  int readRows(std::int64_t& from, std::vector<Row>& rows, std::string* problem);
  bool readsFrom(std::int64_t from);
  std::optional<std::int64_t> firstReadableRowidAfter(std::int64_t unreadable);
  int quickCheck(std::string* problem);

  std::string path_;
  // Declared first so that it is released last, after the database is closed.
  std::unique_ptr<ZMFileLock> lock_;
  std::unique_ptr<sqlite3, Closer> database_;
  std::size_t maximumEntryBytes_ = 0;
  // Until when connecting may look for damage, and read on past it.
  std::chrono::steady_clock::time_point checkDeadline_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  Statement upsert_;
  Statement remove_;
  Statement select_;
  Statement upsertElement_;
  Statement removeElement_;
  Statement removeElements_;
  Statement selectElements_;
  Statement freePages_;
  // The lists last committed for each key written since the file was opened: the next write of
  // the key writes only what changed in them.
  std::unordered_map<std::string, Lists> written_;
  Statistics statistics_;
};
