#pragma once
// An exclusive, advisory lock on a file, held by one owner at a time across processes.
//
// The lock is an flock on a lock file of its own, taken without waiting; it holds until the
// ZMFileLock is destroyed or the process ends, however it ends. The owner's process id is written
// into the file so that another process can say who holds it. A lock file that is a symbolic link
// is refused, never followed.

#include <memory>
#include <string>

class ZMFileLock {
 public:
  // The lock on the file at path (created when missing); nothing, and the reason, when another
  // owner holds it, the file cannot be opened, or it is a symbolic link.
  static std::unique_ptr<ZMFileLock> acquire(const std::string& path, std::string* problem);

  ~ZMFileLock();
  ZMFileLock(const ZMFileLock&) = delete;
  ZMFileLock& operator=(const ZMFileLock&) = delete;

 private:
  explicit ZMFileLock(int descriptor) : descriptor_(descriptor) {}

  int descriptor_;
};
