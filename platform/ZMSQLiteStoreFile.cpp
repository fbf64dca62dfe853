#include "platform/ZMSQLiteStoreFile.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>

#include "platform/ZMFileLock.hpp"
#include "platform/ZMStoreEncoding.hpp"
#include "platform/ZMStoreEncodingCompact.hpp"
#include "platform/ZMStoreWarning.hpp"
#include "platform/ZMStoredList.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// How long a statement waits for a reader outside the store (a backup, a shell) to let go.
constexpr int kBusyTimeoutMilliseconds = 2000;
// How long opening may spend checking the file for damage and looking for the rows past a damaged
// page. A check cut short counts as passed: a damage it did not reach is found by the write that
// meets it.
constexpr std::chrono::milliseconds kCheckBudget{1000};
// What a row's record takes beyond its key and value: the header of its column types.
constexpr std::size_t kRowOverheadBytes = 64;
// Free pages past which a commit gives the space back (1 MB of 4 KB pages).
constexpr int kShrinkFreePageCount = 256;
constexpr std::int64_t kLastSlot = std::numeric_limits<std::int64_t>::max();
// More list slots than any value of the library holds: a row beyond is not one of ours.
constexpr std::int64_t kMaximumSlot = 1024;

bool isStoredList(const ZMDeferredValue& source) { return dynamic_cast<const ZMStoredList::Version*>(&source) != nullptr; }

bool isDamage(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// A change that fails by itself: its statement is undone and the transaction goes on without it.
bool isRefusedChange(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CONSTRAINT || primary == SQLITE_TOOBIG || primary == SQLITE_MISMATCH ||
         primary == SQLITE_RANGE;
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

// Moves a file that cannot serve as the store (and its write-ahead log) aside under a name of its
// own, "<path>.<word>-<time>"; the new name, or nothing when it cannot be moved.
std::string setAside(const std::string& path, const std::string& word) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  const std::string base = path + "." + word + "-" + stamp;
  std::string aside = base;
  std::error_code error;
  for (int n = 1; std::filesystem::exists(aside, error); ++n) aside = base + "-" + std::to_string(n);
  if (std::rename(path.c_str(), aside.c_str()) != 0) return {};
  std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  return aside;
}

// The "file:" URI of a path, every byte but the unreserved ones and '/' percent-encoded.
std::string fileURI(const std::string& path) {
  static const char* const hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreservedBool = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreservedBool) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(hex[byte >> 4]);
      uri.push_back(hex[byte & 0xF]);
    }
  }
  return uri;
}

// SQLite's report of a damage, on one line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

ZMObject ZMSQLiteStoreFile::Row::decodedElement(std::size_t slot, std::size_t index, std::string* reason) const {
  // Checked now, made when it is first read: a queue restores its requests without reading all of
  // them.
  return ZMStoreEncoding::decodeDeferred(listElements[slot][index], reason);
}

ZMObject ZMSQLiteStoreFile::Row::value(std::string* problem, const std::function<void(const std::string&)>& skipped,
                                       const ElementDecoder& element) const {
  // A list the value refers to twice (a record's raw value and its value, say) is made once, and
  // both references are the same array: read and compared later as one, not element by element.
  std::vector<ZMObject> made(listElements.size());
  const auto list = [&](std::size_t slot) {
    if (slot >= listElements.size()) return ZMObject(ZMArray());
    if (!made[slot].isNil()) return made[slot];
    ZMArray elements;
    elements.reserve(listElements[slot].size());
    for (std::size_t index = 0; index < listElements[slot].size(); ++index) {
      std::string reason;
      ZMObject decoded = element ? element(slot, index, &reason) : decodedElement(slot, index, &reason);
      if (decoded.isNil()) {
        if (skipped) skipped(reason);
        continue;
      }
      elements.push_back(std::move(decoded));
    }
    made[slot] = ZMObject(std::move(elements));
    return made[slot];
  };
  return ZMStoreEncoding::decodeWithLists(encodedValue, list, problem);
}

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
  Health health = file->connect(rows, &reason);
  if (health == Health::Damaged || health == Health::Foreign) {
    file->disconnect();
    const bool foreign = health == Health::Foreign;
    if (foreign) rows.clear();
    const std::string what = foreign ? "not a store file (" + reason + ")" : "damaged (" + reason + ")";
    const std::string aside = setAside(path, foreign ? "foreign" : "damaged");
    if (aside.empty()) {
      if (problem) *problem = "it is " + what + " and cannot be moved aside";
      return nullptr;
    }
    ZMStoreWarning("the store file " + path + " is " + what + "; it was moved to " + aside + " and a new one started" +
                   (rows.empty() ? "" : " with the " + std::to_string(rows.size()) + " rows that could be read"));
    std::vector<Row> none;
    health = file->connect(none, &reason);
    if (health == Health::Sound && !rows.empty()) {
      // What can be read goes into the new file; what cannot is warned about when the store reads
      // the rows.
      ZMStoreBatch salvaged;
      for (const Row& row : rows) {
        ZMObject value = row.value(nullptr, nullptr);
        if (!value.isNil()) salvaged.put(row.key, std::move(value));
      }
      if (file->commit(salvaged, &reason) != CommitResult::Committed) health = Health::Unusable;
    }
  }
  if (health != Health::Sound) {
    if (problem) *problem = reason;
    return nullptr;
  }
  return file;
}

ZMSQLiteStoreFile::Health ZMSQLiteStoreFile::connect(std::vector<Row>& rows, std::string* problem) {
  checkDeadline_ = Clock::now() + kCheckBudget;
  createPrivately(path_);
  sqlite3* database = nullptr;
  const int opened = sqlite3_open_v2(path_.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  database_.reset(database);  // a handle comes back even when opening fails, and must be closed
  if (opened != SQLITE_OK) return healthOf(failure(opened, problem));
  sqlite3_busy_timeout(database, kBusyTimeoutMilliseconds);
  const auto rowLimit = static_cast<std::size_t>(sqlite3_limit(database, SQLITE_LIMIT_LENGTH, -1));
  maximumEntryBytes_ = rowLimit > kRowOverheadBytes ? rowLimit - kRowOverheadBytes : 0;
  // Another program's database is left as it was: nothing is written to it.
  bool ours = false;
  int code = isStoreSchema(ours, problem);
  if (code != SQLITE_OK) return healthOf(code);
  if (!ours) {
    if (problem) *problem = "it is a database of another schema";
    return Health::Foreign;
  }
  // FULL makes a commit durable at once; with WAL that is one sync of the log per batch. A new
  // file gives back free pages on request (incremental vacuum); an older one is converted the
  // first time it has many (asked of a file that has it already, the mode is written again: a
  // commit and a sync at every open). The log is checkpointed once it holds 1 MB of pages (256)
  // and cut back to 1 MB after: the log then adds little to what the store holds on disk.
  constexpr const char* kNewFileSettings = "PRAGMA auto_vacuum=INCREMENTAL;";
  constexpr const char* kSettings =
      "PRAGMA journal_mode=WAL; PRAGMA journal_size_limit=1048576; PRAGMA wal_autocheckpoint=256;";
  constexpr const char* kTables =
      "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
      "CREATE TABLE IF NOT EXISTS list_elements (key TEXT NOT NULL, slot INTEGER NOT NULL,"
      " id INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY (key, slot, id)) WITHOUT ROWID;";
  bool emptyBool = false;
  code = isEmptyFile(emptyBool);
  if (code != SQLITE_OK) return healthOf(failure(code, problem));
  // A new file is made without a sync at each of its steps (some fifteen, each a wait of its own
  // on a busy disk), then checkpointed once with syncs: it holds nothing until then, and a file
  // that a crash left half made is set aside as damaged at the next open.
  const std::string setUp = emptyBool ? std::string("PRAGMA synchronous=OFF;") + kNewFileSettings + kSettings +
                                            "BEGIN;" + kTables +
                                            "COMMIT; PRAGMA synchronous=FULL; PRAGMA wal_checkpoint(TRUNCATE);"
                                      : std::string(kSettings) + "PRAGMA synchronous=FULL;" + kTables;
  code = sqlite3_exec(database, setUp.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return healthOf(failure(code, problem));
  for (auto [sql, statement] : {std::pair{"BEGIN IMMEDIATE", &begin_}, std::pair{"COMMIT", &commit_},
                                std::pair{"ROLLBACK", &rollback_},
                                std::pair{"INSERT INTO entries (key, value) VALUES (?1, ?2) "
                                          "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                                          &upsert_},
                                std::pair{"DELETE FROM entries WHERE key = ?1", &remove_},
                                std::pair{"SELECT rowid, key, value FROM entries WHERE rowid >= ?1 ORDER BY rowid",
                                          &select_},
                                std::pair{"INSERT INTO list_elements (key, slot, id, value) VALUES (?1, ?2, ?3, ?4) "
                                          "ON CONFLICT (key, slot, id) DO UPDATE SET value = excluded.value",
                                          &upsertElement_},
                                std::pair{"DELETE FROM list_elements WHERE key = ?1 AND slot = ?2 AND id = ?3",
                                          &removeElement_},
                                std::pair{"DELETE FROM list_elements WHERE key = ?1 AND slot >= ?2 AND slot <= ?3",
                                          &removeElements_},
                                std::pair{"SELECT key, slot, value FROM list_elements ORDER BY key, slot, id",
                                          &selectElements_},
                                std::pair{"PRAGMA freelist_count", &freePages_}}) {
    code = prepare(sql, *statement);
    if (code != SQLITE_OK) return healthOf(failure(code, problem));
  }
  bool damaged = false;
  if (readReadableRows(rows, damaged, problem) != SQLITE_DONE) return Health::Unusable;
  code = readListElements(rows, damaged ? nullptr : problem);
  if (code != SQLITE_DONE) {
    if (!isDamage(code)) return Health::Unusable;
    damaged = true;
  }
  if (damaged) return Health::Damaged;
  code = quickCheck(problem);
  return code == SQLITE_OK ? Health::Sound : healthOf(code);
}

int ZMSQLiteStoreFile::isEmptyFile(bool& emptyBool) {
  Statement pages;
  int code = prepare("PRAGMA page_count", pages);
  if (code == SQLITE_OK) code = sqlite3_step(pages.get());
  if (code != SQLITE_ROW) return code;
  emptyBool = sqlite3_column_int64(pages.get(), 0) == 0;
  return SQLITE_OK;
}

int ZMSQLiteStoreFile::readReadableRows(std::vector<Row>& rows, bool& damaged, std::string* problem) {
  // Past a row that cannot be read, on from the first rowid that reads again.
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    const int code = readRows(from, rows, damaged ? nullptr : problem);
    if (code == SQLITE_DONE) return code;
    if (!isDamage(code)) return code;
    damaged = true;
    const std::optional<std::int64_t> next = firstReadableRowidAfter(from);
    if (!next) return SQLITE_DONE;
    from = *next;
  }
}

bool ZMSQLiteStoreFile::isReadOnlyFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;  // missing: it is created for writing
  // The mode is asked too: the superuser may write a file whose mode grants writing to no one.
  return (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0;
}

bool ZMSQLiteStoreFile::readReadOnly(const std::string& path, std::vector<Row>& rows, std::size_t& listValueCount,
                                     std::string* problem) {
  rows.clear();
  listValueCount = 0;
  ZMSQLiteStoreFile file(path, nullptr);
  file.checkDeadline_ = Clock::now() + kCheckBudget;
  sqlite3* database = nullptr;
  // Opened read-only, SQLite writes no table, mode or checkpoint. Without a write-ahead log to
  // read, the file is all there is, and it is read as it stands: no log and no shared-memory file
  // is made beside it (which, made now with its mode, could keep a writer out once the file may be
  // written again). A log that a crash left is read, beside its shared-memory file.
  std::error_code error;
  const bool logBool = std::filesystem::file_size(path + "-wal", error) > 0 && !error;
  const std::string name = logBool ? path : fileURI(path) + "?immutable=1";
  const int opened = sqlite3_open_v2(name.c_str(), &database, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  file.database_.reset(database);
  if (opened != SQLITE_OK) {
    file.failure(opened, problem);
    return false;
  }
  sqlite3_busy_timeout(database, kBusyTimeoutMilliseconds);
  bool ours = false;
  if (file.isStoreSchema(ours, problem) != SQLITE_OK) return false;
  if (!ours) {
    if (problem) *problem = "it is a database of another schema";
    return false;
  }
  // A file that holds no table yet holds nothing.
  Statement tables;
  int code = file.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'", tables);
  if (code == SQLITE_OK) code = sqlite3_step(tables.get());
  if (code != SQLITE_ROW) {
    file.failure(code, problem);
    return false;
  }
  if (sqlite3_column_int64(tables.get(), 0) == 0) return true;
  code = file.prepare("SELECT rowid, key, value FROM entries WHERE rowid >= ?1 ORDER BY rowid", file.select_);
  if (code != SQLITE_OK) {
    file.failure(code, problem);
    return false;
  }
  bool damaged = false;
  code = file.readReadableRows(rows, damaged, problem);
  if (code != SQLITE_DONE) return false;
  // A value that refers to lists is left out, with its lists: a removal from them could not be
  // recorded, so what left them would come back at every launch.
  const auto refersToLists = [](const Row& row) { return ZMStoreEncoding::refersToLists(row.encodedValue); };
  const auto kept = std::remove_if(rows.begin(), rows.end(), refersToLists);
  listValueCount = static_cast<std::size_t>(rows.end() - kept);
  rows.erase(kept, rows.end());
  return true;
}

void ZMSQLiteStoreFile::disconnect() {
  for (Statement* statement : {&begin_, &commit_, &rollback_, &upsert_, &remove_, &select_, &upsertElement_,
                               &removeElement_, &removeElements_, &selectElements_, &freePages_}) {
    statement->reset();
  }
  database_.reset();
  written_.clear();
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

ZMSQLiteStoreFile::Health ZMSQLiteStoreFile::healthOf(int code) {
  return isDamage(code) ? Health::Damaged : Health::Unusable;
}

int ZMSQLiteStoreFile::isStoreSchema(bool& ours, std::string* problem) {
  Statement tables;
  int code = prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'", tables);
  if (code == SQLITE_OK) code = sqlite3_step(tables.get());
  if (code != SQLITE_ROW) return failure(code, problem);
  if (sqlite3_column_int64(tables.get(), 0) == 0) {
    ours = true;  // a new file
    return SQLITE_OK;
  }
  // The table as this store creates it: key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL.
  const struct {
    const char* name;
    const char* type;
    int primaryKey;
  } expected[] = {{"key", "TEXT", 1}, {"value", "BLOB", 0}};
  Statement columns;
  code = prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info('entries') ORDER BY cid", columns);
  if (code != SQLITE_OK) return failure(code, problem);
  std::size_t count = 0;
  ours = true;
  while ((code = sqlite3_step(columns.get())) == SQLITE_ROW) {
    const auto text = [&columns](int column) {
      const unsigned char* value = sqlite3_column_text(columns.get(), column);
      return value ? static_cast<const char*>(static_cast<const void*>(value)) : "";
    };
    ours = ours && count < std::size(expected) && sqlite3_stricmp(text(0), expected[count].name) == 0 &&
           sqlite3_stricmp(text(1), expected[count].type) == 0 && sqlite3_column_int(columns.get(), 2) == 1 &&
           sqlite3_column_int(columns.get(), 3) == expected[count].primaryKey;
    ++count;
  }
  if (code != SQLITE_DONE) return failure(code, problem);
  ours = ours && count == std::size(expected);
  return SQLITE_OK;
}

int ZMSQLiteStoreFile::readRows(std::int64_t& from, std::vector<Row>& rows, std::string* problem) {
  sqlite3_stmt* select = select_.get();
  sqlite3_bind_int64(select, 1, from);
  int code;
  while ((code = sqlite3_step(select)) == SQLITE_ROW) {
    const std::int64_t rowid = sqlite3_column_int64(select, 0);
    const auto* key = static_cast<const char*>(static_cast<const void*>(sqlite3_column_text(select, 1)));
    const std::size_t keyLength = static_cast<std::size_t>(sqlite3_column_bytes(select, 1));
    const auto* value = static_cast<const char*>(sqlite3_column_blob(select, 2));
    const std::size_t valueLength = static_cast<std::size_t>(sqlite3_column_bytes(select, 2));
    rows.push_back(Row{key ? std::string(key, keyLength) : std::string(),
                       value ? std::string(value, valueLength) : std::string(), {}});
    if (rowid == std::numeric_limits<std::int64_t>::max()) {
      code = SQLITE_DONE;
      break;
    }
    from = rowid + 1;
  }
  if (code != SQLITE_DONE) failure(code, problem);
  sqlite3_reset(select);
  return code;
}

int ZMSQLiteStoreFile::readListElements(std::vector<Row>& rows, std::string* problem) {
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].key, i);
  sqlite3_stmt* select = selectElements_.get();
  int code;
  while ((code = sqlite3_step(select)) == SQLITE_ROW) {
    const auto* key = static_cast<const char*>(static_cast<const void*>(sqlite3_column_text(select, 0)));
    const std::size_t keyLength = static_cast<std::size_t>(sqlite3_column_bytes(select, 0));
    const std::int64_t slot = sqlite3_column_int64(select, 1);
    // Elements of a key that has no row any more are left for the key's next write to clear.
    const auto found = index.find(key ? std::string_view(key, keyLength) : std::string_view());
    if (found == index.end() || slot < 0 || slot > kMaximumSlot) continue;
    auto& lists = rows[found->second].listElements;
    if (lists.size() <= static_cast<std::size_t>(slot)) lists.resize(static_cast<std::size_t>(slot) + 1);
    const auto* value = static_cast<const char*>(sqlite3_column_blob(select, 2));
    const std::size_t valueLength = static_cast<std::size_t>(sqlite3_column_bytes(select, 2));
    lists[static_cast<std::size_t>(slot)].emplace_back(value ? std::string(value, valueLength) : std::string());
  }
  if (code != SQLITE_DONE) failure(code, problem);
  sqlite3_reset(select);
  return code;
}

bool ZMSQLiteStoreFile::readsFrom(std::int64_t from) {
  sqlite3_stmt* select = select_.get();
  sqlite3_bind_int64(select, 1, from);
  const int code = sqlite3_step(select);
  sqlite3_reset(select);
  return code == SQLITE_ROW || code == SQLITE_DONE;
}

// A seek lands on the damaged page while it aims inside the rowids that page covers: the distance
// past the unreadable rowid doubles until a seek reads, then the gap back is halved to the first
// rowid that reads, so no row of an undamaged page is skipped.
std::optional<std::int64_t> ZMSQLiteStoreFile::firstReadableRowidAfter(std::int64_t unreadable) {
  // Distances in unsigned arithmetic: the rowids span the whole signed range.
  const std::uint64_t room =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - static_cast<std::uint64_t>(unreadable);
  const auto at = [unreadable](std::uint64_t distance) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(unreadable) + distance);
  };
  if (room == 0) return std::nullopt;
  std::uint64_t failing = 0;
  std::uint64_t reading = 1;
  for (;;) {
    if (Clock::now() >= checkDeadline_) return std::nullopt;
    if (readsFrom(at(reading))) break;
    if (reading == room) return std::nullopt;
    failing = reading;
    reading = reading > room / 2 ? room : reading * 2;
  }
  while (reading - failing > 1 && Clock::now() < checkDeadline_) {
    const std::uint64_t middle = failing + (reading - failing) / 2;
    (readsFrom(at(middle)) ? reading : failing) = middle;
  }
  return at(reading);
}

int ZMSQLiteStoreFile::quickCheck(std::string* problem) {
  sqlite3* database = database_.get();
  sqlite3_progress_handler(
      database, 1000,
      [](void* deadline) { return Clock::now() >= *static_cast<const Clock::time_point*>(deadline) ? 1 : 0; },
      &checkDeadline_);
  Statement check;
  int code = prepare("PRAGMA quick_check(1)", check);
  if (code == SQLITE_OK) {
    code = sqlite3_step(check.get());
    if (code == SQLITE_ROW) {
      const auto* text = static_cast<const char*>(static_cast<const void*>(sqlite3_column_text(check.get(), 0)));
      const std::string report = text ? text : "";
      code = report == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
      if (code != SQLITE_OK && problem) *problem = oneLine(report);
    } else if (code == SQLITE_INTERRUPT || code == SQLITE_DONE) {
      code = SQLITE_OK;  // out of time: taken as passed
    } else {
      failure(code, problem);
    }
  }
  check.reset();
  sqlite3_progress_handler(database, 0, nullptr, nullptr);
  return code;
}

int ZMSQLiteStoreFile::run(sqlite3_stmt* statement, std::string* problem) {
  const int code = sqlite3_step(statement);
  if (code != SQLITE_DONE) failure(code, problem);
  sqlite3_reset(statement);
  // The bound texts belong to the caller's batch: never keep them past the statement.
  sqlite3_clear_bindings(statement);
  return code;
}

int ZMSQLiteStoreFile::write(const ZMStoreBatch::Change& change, Lists& lists, std::string* problem) {
  const std::string& key = change.key;
  std::optional<std::string> encoded;
  if (!change.value.isNil()) {
    std::string reason;
    encoded = ZMStoreEncoding::encodeWithLists(change.value, isStoredList, lists, &reason);
    // Refused when it was set, so this does not happen; should it, it is left out like a value
    // the file refuses.
    if (!encoded) {
      if (problem) *problem = reason;
      return SQLITE_MISMATCH;
    }
    encoded = ZMStoreEncoding::compact(std::move(*encoded));
  }
  sqlite3_stmt* statement = encoded ? upsert_.get() : remove_.get();
  int code = sqlite3_bind_text64(statement, 1, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (code == SQLITE_OK && encoded) {
    code = sqlite3_bind_blob64(statement, 2, encoded->data(), encoded->size(), SQLITE_STATIC);
  }
  if (code != SQLITE_OK) {
    failure(code, problem);
    sqlite3_clear_bindings(statement);
    return code;
  }
  code = run(statement, problem);
  if (code != SQLITE_DONE) return code;
  ++statistics_.rowCount;
  if (encoded) statistics_.byteCount += encoded->size();
  if (!encoded) return removeElements(key, 0, kLastSlot, problem);
  return writeLists(key, lists, problem);
}

int ZMSQLiteStoreFile::writeLists(const std::string& key, const Lists& lists, std::string* problem) {
  const auto found = written_.find(key);
  int code = SQLITE_DONE;
  // Not written since the file was opened: whatever the file holds for it goes.
  if (found == written_.end()) {
    code = removeElements(key, 0, kLastSlot, problem);
  } else if (found->second.size() > lists.size()) {
    code = removeElements(key, static_cast<std::int64_t>(lists.size()), kLastSlot, problem);
  }
  for (std::size_t slot = 0; code == SQLITE_DONE && slot < lists.size(); ++slot) {
    const auto& newer = static_cast<const ZMStoredList::Version&>(*lists[slot]);
    const auto index = static_cast<std::int64_t>(slot);
    const auto each = [&](ZMStoredList::ElementId id, const ZMObject* value) {
      if (code == SQLITE_DONE) code = writeElement(key, index, id, value, problem);
    };
    if (found != written_.end() && slot < found->second.size()) {
      ZMStoredList::difference(static_cast<const ZMStoredList::Version&>(*found->second[slot]), newer, each);
    } else {
      if (found != written_.end()) code = removeElements(key, index, index, problem);
      newer.forEach([&](const ZMStoredList::Element& element) { each(element.id, &element.value); });
    }
  }
  return code;
}

int ZMSQLiteStoreFile::writeElement(const std::string& key, std::int64_t slot, std::int64_t id, const ZMObject* value,
                                    std::string* problem) {
  std::optional<std::string> encoded;
  if (value) {
    std::string reason;
    encoded = ZMStoreEncoding::encode(*value, &reason);
    if (!encoded) {
      if (problem) *problem = reason;
      return SQLITE_MISMATCH;
    }
    encoded = ZMStoreEncoding::compact(std::move(*encoded));
  }
  sqlite3_stmt* statement = encoded ? upsertElement_.get() : removeElement_.get();
  int code = sqlite3_bind_text64(statement, 1, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (code == SQLITE_OK) code = sqlite3_bind_int64(statement, 2, slot);
  if (code == SQLITE_OK) code = sqlite3_bind_int64(statement, 3, id);
  if (code == SQLITE_OK && encoded) code = sqlite3_bind_blob64(statement, 4, encoded->data(), encoded->size(), SQLITE_STATIC);
  if (code != SQLITE_OK) {
    failure(code, problem);
    sqlite3_clear_bindings(statement);
    return code;
  }
  code = run(statement, problem);
  if (code == SQLITE_DONE) {
    ++statistics_.rowCount;
    if (encoded) statistics_.byteCount += encoded->size();
  }
  return code;
}

int ZMSQLiteStoreFile::removeElements(const std::string& key, std::int64_t fromSlot, std::int64_t toSlot,
                                      std::string* problem) {
  sqlite3_stmt* statement = removeElements_.get();
  int code = sqlite3_bind_text64(statement, 1, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (code == SQLITE_OK) code = sqlite3_bind_int64(statement, 2, fromSlot);
  if (code == SQLITE_OK) code = sqlite3_bind_int64(statement, 3, toSlot);
  if (code == SQLITE_OK) return run(statement, problem);
  failure(code, problem);
  sqlite3_clear_bindings(statement);
  return code;
}

void ZMSQLiteStoreFile::rollbackIfOpen() {
  // Some failures (a full disk, I/O) end the transaction themselves.
  if (sqlite3_get_autocommit(database_.get()) == 0) run(rollback_.get(), nullptr);
}

ZMSQLiteStoreFile::CommitResult ZMSQLiteStoreFile::commit(const ZMStoreBatch& batch, std::string* problem) {
  if (!database_) {
    if (problem) *problem = "the file is closed";
    return CommitResult::Failed;
  }
  const auto failed = [this](int code) {
    rollbackIfOpen();
    return isDamage(code) ? CommitResult::Damaged : CommitResult::Failed;
  };
  const Statistics before = statistics_;
  const auto failedWhole = [&](int code) {
    statistics_ = before;
    return failed(code);
  };
  int code = run(begin_.get(), problem);
  if (code != SQLITE_DONE) return failedWhole(code);
  // The lists each key holds once this commit stands; a key left out keeps what it had.
  std::vector<std::pair<const std::string*, Lists>> staged;
  staged.reserve(batch.size());
  for (const ZMStoreBatch::Change& change : batch) {
    std::string reason;
    Lists lists;
    code = write(change, lists, &reason);
    if (code == SQLITE_DONE) {
      staged.emplace_back(&change.key, std::move(lists));
      continue;
    }
    if (isRefusedChange(code) && sqlite3_get_autocommit(database_.get()) == 0) {
      // One value that cannot be written never holds back the others. Its rows written so far
      // stand; the key is written whole next time.
      ZMStoreWarning("left the value of key \"" + change.key + "\" out of the write to " + path_ + " (" + reason +
                     "); the rest is written");
      written_.erase(change.key);
      continue;
    }
    if (problem) *problem = reason;
    return failedWhole(code);
  }
  code = run(commit_.get(), problem);
  if (code != SQLITE_DONE) return failedWhole(code);
  for (auto& [key, lists] : staged) {
    if (lists.empty()) {
      written_.erase(*key);
    } else {
      written_[*key] = std::move(lists);
    }
  }
  shrink();
  return CommitResult::Committed;
}

void ZMSQLiteStoreFile::shrink() {
  sqlite3_stmt* count = freePages_.get();
  const int freePages = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int(count, 0) : 0;
  sqlite3_reset(count);
  if (freePages < kShrinkFreePageCount) return;
  // A file made before incremental vacuum was asked for is converted once, by a full vacuum; then
  // free pages are given back as they come, and the log is cut back with the file.
  Statement mode;
  const bool incremental = prepare("PRAGMA auto_vacuum", mode) == SQLITE_OK && sqlite3_step(mode.get()) == SQLITE_ROW &&
                           sqlite3_column_int(mode.get(), 0) == 2;
  mode.reset();
  const char* sql = incremental ? "PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE)"
                                : "PRAGMA auto_vacuum=INCREMENTAL; VACUUM; PRAGMA wal_checkpoint(TRUNCATE)";
  // Only space is at stake: a failure here changes nothing that was written.
  sqlite3_exec(database_.get(), sql, nullptr, nullptr, nullptr);
}

std::optional<std::string> ZMSQLiteStoreFile::startOver(std::string* problem) {
  disconnect();
  const std::string aside = setAside(path_, "damaged");
  if (aside.empty()) {
    if (problem) *problem = "it cannot be moved aside";
    return std::nullopt;
  }
  std::vector<Row> none;
  if (connect(none, problem) != Health::Sound) {
    disconnect();
    return std::nullopt;
  }
  return aside;
}
