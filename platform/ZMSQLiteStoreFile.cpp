#include "platform/ZMSQLiteStoreFile.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "platform/ZMFileLock.hpp"
#include "platform/ZMStoreWarning.hpp"

namespace {

// How long a statement waits for a reader outside the store (a backup, a shell) to let go.
constexpr int kBusyTimeoutMilliseconds = 2000;

bool isDamage(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Creates the missing folders above path, readable by their owner only.
void createFolders(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.empty() || std::filesystem::is_directory(folder, error)) return;
  createFolders(folder.parent_path());
  mkdir(folder.c_str(), 0700);
}

// Creates a missing database file for its owner only; SQLite gives the -wal and -shm files the
// database file's mode.
void createPrivately(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor >= 0) close(descriptor);
}

// Moves a damaged file (and its write-ahead log) aside under a name of its own; the new name, or
// nothing when it cannot be moved.
std::string setAside(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  std::string aside = path + ".damaged-" + stamp;
  std::error_code error;
  for (int n = 1; std::filesystem::exists(aside, error); ++n) {
    aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) return {};
  std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  return aside;
}

}  // namespace

void ZMSQLiteStoreFile::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

void ZMSQLiteStoreFile::Closer::operator()(sqlite3* database) const { sqlite3_close(database); }

ZMSQLiteStoreFile::ZMSQLiteStoreFile(std::string path, std::unique_ptr<ZMFileLock> lock)
    : path_(std::move(path)), lock_(std::move(lock)) {}

ZMSQLiteStoreFile::~ZMSQLiteStoreFile() { disconnect(); }

std::unique_ptr<ZMSQLiteStoreFile> ZMSQLiteStoreFile::open(const std::string& path, std::vector<Row>& rows,
                                                           std::string* problem) {
  createFolders(std::filesystem::path(path).parent_path());
  auto lock = ZMFileLock::acquire(path + ".lock", problem);
  if (!lock) return nullptr;
  std::unique_ptr<ZMSQLiteStoreFile> file(new ZMSQLiteStoreFile(path, std::move(lock)));
  rows.clear();
  std::string reason;
  int code = file->connect(rows, &reason);
  if (isDamage(code)) {
    file->disconnect();
    const std::string aside = setAside(path);
    if (aside.empty()) {
      if (problem) *problem = "it is damaged (" + reason + ") and cannot be moved aside";
      return nullptr;
    }
    ZMStoreWarning("the store file " + path + " is damaged (" + reason + "); it was moved to " + aside +
                   " and a new one started");
    rows.clear();
    code = file->connect(rows, &reason);
  }
  if (code != SQLITE_OK) {
    if (problem) *problem = reason;
    return nullptr;
  }
  return file;
}

int ZMSQLiteStoreFile::connect(std::vector<Row>& rows, std::string* problem) {
  createPrivately(path_);
  sqlite3* database = nullptr;
  const int opened = sqlite3_open_v2(path_.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  database_.reset(database);  // a handle comes back even when opening fails, and must be closed
  if (opened != SQLITE_OK) return failure(opened, problem);
  sqlite3_busy_timeout(database, kBusyTimeoutMilliseconds);
  // FULL makes a commit durable at once; with WAL that is one sync of the log per batch.
  int code = sqlite3_exec(database,
                          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                          "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
                          nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return failure(code, problem);
  Statement select;
  for (auto [sql, statement] : {std::pair{"BEGIN IMMEDIATE", &begin_}, std::pair{"COMMIT", &commit_},
                                std::pair{"ROLLBACK", &rollback_},
                                std::pair{"INSERT INTO entries (key, value) VALUES (?1, ?2) "
                                          "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                                          &upsert_},
                                std::pair{"DELETE FROM entries WHERE key = ?1", &remove_},
                                std::pair{"SELECT key, value FROM entries ORDER BY rowid", &select}}) {
    code = prepare(sql, *statement);
    if (code != SQLITE_OK) return failure(code, problem);
  }
  while ((code = sqlite3_step(select.get())) == SQLITE_ROW) {
    const auto* key = static_cast<const char*>(static_cast<const void*>(sqlite3_column_text(select.get(), 0)));
    const std::size_t keyLength = static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0));
    const auto* value = static_cast<const char*>(sqlite3_column_blob(select.get(), 1));
    const std::size_t valueLength = static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 1));
    rows.push_back(Row{key ? std::string(key, keyLength) : std::string(),
                       value ? std::string(value, valueLength) : std::string()});
  }
  return code == SQLITE_DONE ? SQLITE_OK : failure(code, problem);
}

void ZMSQLiteStoreFile::disconnect() {
  for (Statement* statement : {&begin_, &commit_, &rollback_, &upsert_, &remove_}) statement->reset();
  database_.reset();
}

int ZMSQLiteStoreFile::prepare(const char* sql, Statement& statement) {
  sqlite3_stmt* prepared = nullptr;
  const int code = sqlite3_prepare_v3(database_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
  statement.reset(prepared);
  return code;
}

int ZMSQLiteStoreFile::failure(int code, std::string* problem) const {
  if (problem) *problem = database_ ? sqlite3_errmsg(database_.get()) : sqlite3_errstr(code);
  return code;
}

bool ZMSQLiteStoreFile::run(sqlite3_stmt* statement, std::string* problem) {
  const int code = sqlite3_step(statement);
  sqlite3_reset(statement);
  // The bound texts belong to the caller's batch: never keep them past the statement.
  sqlite3_clear_bindings(statement);
  if (code == SQLITE_DONE) return true;
  failure(code, problem);
  return false;
}

bool ZMSQLiteStoreFile::commit(const ZMStoreBatch& batch, std::string* problem) {
  if (!database_) {
    if (problem) *problem = "the file is closed";
    return false;
  }
  if (!run(begin_.get(), problem)) return false;
  for (const ZMStoreBatch::Change& change : batch) {
    sqlite3_stmt* statement = change.encodedValue ? upsert_.get() : remove_.get();
    sqlite3_bind_text64(statement, 1, change.key.data(), change.key.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (change.encodedValue) {
      sqlite3_bind_blob64(statement, 2, change.encodedValue->data(), change.encodedValue->size(), SQLITE_STATIC);
    }
    if (!run(statement, problem)) {
      run(rollback_.get(), nullptr);
      return false;
    }
  }
  if (run(commit_.get(), problem)) return true;
  run(rollback_.get(), nullptr);
  return false;
}
