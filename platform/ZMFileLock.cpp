/*
 * Takes an flock on a lock file and keeps the descriptor open in the returned object, since
 * closing it is what gives the lock up; the pid in the file serves only the message a refused
 * caller gets.
 */
#include "platform/ZMFileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Falls back to "another process" when the read fails or finds nothing, as in the moment between
// the owner's lock and its pid write.
std::string holderOf(int descriptor) {
  char text[24] = {};
  const ssize_t length = pread(descriptor, text, sizeof text - 1, 0);
  std::string pid(text, length > 0 ? static_cast<std::size_t>(length) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.empty() ? "another process" : "process " + pid;
}

}  // namespace

std::unique_ptr<ZMFileLock> ZMFileLock::acquire(const std::string& path, std::string* problem) {
  // Never through a link: the pid is written into the file, which would truncate the link's target.
  const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    // errno is kept first, because the calls that build the message may change it.
    const int error = errno;
    if (problem) {
      *problem = error == ELOOP ? "the lock file " + path + " is a symbolic link, which is refused"
                                : "cannot open the lock file " + path + ": " + std::strerror(error);
    }
    return nullptr;
  }
  int result;
  do {
    result = flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    if (problem) {
      *problem = error == EWOULDBLOCK ? "it is in use by " + holderOf(descriptor)
                                      : "cannot lock " + path + ": " + std::strerror(error);
    }
    close(descriptor);
    return nullptr;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Written only once the lock is held; emptying first keeps a longer old pid from leaving digits
  // behind.
  if (ftruncate(descriptor, 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(descriptor, pid.data(), pid.size(), 0);
  }
  return std::unique_ptr<ZMFileLock>(new ZMFileLock(descriptor));
}

ZMFileLock::~ZMFileLock() { close(descriptor_); }
