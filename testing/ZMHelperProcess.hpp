#pragma once
// A second program for the tests across processes, started with its stdin and stdout on pipes: the
// test reads what it reports, line by line, and ends it by closing its stdin or with SIGKILL.
// ZMHelperProgram holds the program's side.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

class ZMHelperProcess {
 public:
  ZMHelperProcess(std::string program, std::vector<std::string> arguments) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
  }
  ~ZMHelperProcess() {
    if (pid_ > 0) kill();
    closeInput();
    if (output_ >= 0) close(output_);
  }
  ZMHelperProcess(const ZMHelperProcess&) = delete;
  ZMHelperProcess& operator=(const ZMHelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The helper's next line; nothing once it has ended, or after a minute of silence.
  std::optional<std::string> readLine() {
    for (;;) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      pollfd ready{output_, POLLIN, 0};
      if (poll(&ready, 1, 60000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t length = read(output_, chunk, sizeof chunk);
      if (length <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(length));
    }
  }

  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // The exit status once the helper has ended; -1 when it was killed.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// The helper program's side: one line of report at a time, and the wait for the test to let go.
namespace ZMHelperProgram {

inline void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

inline void waitForInputToClose() {
  char ignored[64];
  while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
}

}  // namespace ZMHelperProgram
