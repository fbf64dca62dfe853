// The standard store: the process-wide ZMUserDefaults, its file's place, and its last write at exit.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/ZMUserDefaults.hpp"

namespace {

constexpr const char* kFolderName = "ZumbrilTrackeriOS";
constexpr const char* kFileName = "UserDefaults.sqlite";

struct StandardStore {
  std::mutex mutex;
  std::string path;                              // the host's setting; empty for the default
  std::shared_ptr<ZMUserDefaults> replacement;   // put in place by the host or a test
  std::shared_ptr<ZMUserDefaults> fileStore;     // the store at the path, once opened
  std::once_flag opening;
};

// Never destroyed, so the standard store stays usable while the process ends.
StandardStore& standardStore() {
  static StandardStore* const store = new StandardStore();
  return *store;
}

void writeStandardStoresAtExit() {
  StandardStore& standard = standardStore();
  std::shared_ptr<ZMUserDefaults> replacement;
  std::shared_ptr<ZMUserDefaults> fileStore;
  {
    std::lock_guard<std::mutex> lock(standard.mutex);
    replacement = standard.replacement;
    fileStore = standard.fileStore;
  }
  if (replacement) replacement->synchronize();
  if (fileStore) fileStore->synchronize();
}

void writeStandardStoresAtExitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(writeStandardStoresAtExit); });
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[16384];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

}  // namespace

std::shared_ptr<ZMUserDefaults> ZMUserDefaults::standardUserDefaults() {
  StandardStore& standard = standardStore();
  {
    std::lock_guard<std::mutex> lock(standard.mutex);
    if (standard.replacement) return standard.replacement;
  }
  std::call_once(standard.opening, [&standard] {
    std::shared_ptr<ZMUserDefaults> store = userDefaultsWithPath(standardStorePath());
    writeStandardStoresAtExitOnce();
    std::lock_guard<std::mutex> lock(standard.mutex);
    standard.fileStore = std::move(store);
  });
  std::lock_guard<std::mutex> lock(standard.mutex);
  return standard.replacement ? standard.replacement : standard.fileStore;
}

void ZMUserDefaults::setStandardUserDefaults(std::shared_ptr<ZMUserDefaults> userDefaults) {
  StandardStore& standard = standardStore();
  writeStandardStoresAtExitOnce();
  {
    std::lock_guard<std::mutex> lock(standard.mutex);
    std::swap(standard.replacement, userDefaults);
  }
  // The store replaced (now in userDefaults) may end here, writing its last changes outside the lock.
}

void ZMUserDefaults::setStandardStorePath(std::string path) {
  StandardStore& standard = standardStore();
  std::lock_guard<std::mutex> lock(standard.mutex);
  standard.path = std::move(path);
}

std::string ZMUserDefaults::standardStorePath() {
  StandardStore& standard = standardStore();
  {
    std::lock_guard<std::mutex> lock(standard.mutex);
    if (!standard.path.empty()) return standard.path;
  }
  return defaultStorePath();
}

std::string ZMUserDefaults::defaultStorePath() {
  std::string base;
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else {
    const std::string home = homeFolder();
    if (home.empty()) return {};
    base = home + "/.local/share";
  }
  return base + "/" + kFolderName + "/" + kFileName;
}
