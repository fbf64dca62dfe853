#pragma once
// The store's file: one SQLite database in WAL mode with one row per key, owned by one process at a
// time through a lock file beside it. The database and its -wal and -shm files are created readable
// by their owner only.

#include <memory>
#include <string>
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
  };

  // Opens the store file at path, creating it and its folder when missing, and reads its rows in
  // the order their keys were first stored. The file's lock is taken first, without waiting. A file
  // that turns out not to be a database, or to be damaged, is renamed aside (with a warning) and a
  // new one started. Nothing, and the reason, when the file cannot be owned or opened.
  static std::unique_ptr<ZMSQLiteStoreFile> open(const std::string& path, std::vector<Row>& rows,
                                                 std::string* problem);

  ~ZMSQLiteStoreFile();
  ZMSQLiteStoreFile(const ZMSQLiteStoreFile&) = delete;
  ZMSQLiteStoreFile& operator=(const ZMSQLiteStoreFile&) = delete;

  // Writes the batch in one transaction: all of it, or none of it and false with the reason.
  // Calls must not overlap.
  bool commit(const ZMStoreBatch& batch, std::string* problem);

  const std::string& path() const { return path_; }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  struct Closer {
    void operator()(sqlite3* database) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

  ZMSQLiteStoreFile(std::string path, std::unique_ptr<ZMFileLock> lock);
  // Opens the database and reads its rows; the SQLite result code, and the reason on failure.
  int connect(std::vector<Row>& rows, std::string* problem);
  void disconnect();
  int prepare(const char* sql, Statement& statement);
  int failure(int code, std::string* problem) const;
  bool run(sqlite3_stmt* statement, std::string* problem);

  std::string path_;
  // Declared first so that it is released last, after the database is closed.
  std::unique_ptr<ZMFileLock> lock_;
  std::unique_ptr<sqlite3, Closer> database_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  Statement upsert_;
  Statement remove_;
};
