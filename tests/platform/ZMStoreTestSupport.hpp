#pragma once
// Helpers of the store's tests: exact comparison of values, the console's records, and a direct
// look into a store file.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ZMConsole.hpp"
#include "platform/ZMObject.hpp"
#include "testing/ZMStoredRequestSample.hpp"

// Equal kinds throughout (a boolean is not an integer, an unsigned is not a signed), reals to the
// bit (NaN, -0), dictionaries in the same order.
inline bool exactlyEqual(const ZMObject& a, const ZMObject& b) { return ZMObject::sameContent(a, b); }

// Collects the console's records while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    ZMConsole::setSink([this](std::string_view record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.emplace_back(record);
    });
  }
  ~ConsoleCapture() { ZMConsole::setSink(nullptr); }

  std::size_t countContaining(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const std::string& record : records_) count += record.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  bool contains(std::string_view text) const { return countContaining(text) > 0; }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

// Runs one statement on a store file behind the store's back, binding the given blobs in order.
inline bool executeOnStoreFile(const std::string& path, const char* sql, std::vector<std::string> blobs = {},
                               std::map<std::string, std::string>* rows = nullptr) {
  sqlite3* database = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  sqlite3_stmt* statement = nullptr;
  ok = ok && sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < blobs.size(); ++i) {
    sqlite3_bind_blob(statement, static_cast<int>(i + 1), blobs[i].data(), static_cast<int>(blobs[i].size()),
                      SQLITE_TRANSIENT);
  }
  int code = SQLITE_ERROR;
  while (ok && (code = sqlite3_step(statement)) == SQLITE_ROW) {
    if (rows == nullptr) continue;
    const auto text = [statement](int column) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
      return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
    };
    (*rows)[text(0)] = text(1);
  }
  sqlite3_finalize(statement);
  sqlite3_close(database);
  return ok && code == SQLITE_DONE;
}

// Key and encoded value of every row in a store file.
inline std::map<std::string, std::string> rowsOfStoreFile(const std::string& path) {
  std::map<std::string, std::string> rows;
  executeOnStoreFile(path, "SELECT key, value FROM entries", {}, &rows);
  return rows;
}

// One whole number that a statement on a store file gives; -1 when it gives none.
inline std::int64_t integerOfStoreFile(const std::string& path, const char* sql) {
  sqlite3* database = nullptr;
  std::int64_t value = -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(database);
  return value;
}

// The bytes of one page (numbered from 1) of a database file that no connection has open.
inline std::string pageOfStoreFile(const std::string& path, std::int64_t page, std::int64_t pageSize) {
  std::string bytes(static_cast<std::size_t>(pageSize), '\0');
  std::ifstream file(path, std::ios::binary);
  file.seekg((page - 1) * pageSize);
  file.read(bytes.data(), pageSize);
  return bytes;
}

// Overwrites one page of a database file with bytes that no page can hold, as a bad disk would.
inline void damagePageOfStoreFile(const std::string& path, std::int64_t page, std::int64_t pageSize) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp((page - 1) * pageSize);
  const std::string garbage(static_cast<std::size_t>(pageSize), '\xA5');
  file.write(garbage.data(), pageSize);
}

// The files that a store at path set aside under the given word ("damaged", "foreign").
inline std::vector<std::string> setAsideStoreFiles(const std::string& path, const std::string& word) {
  const std::filesystem::path store(path);
  const std::string prefix = store.filename().string() + "." + word + "-";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(store.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}
