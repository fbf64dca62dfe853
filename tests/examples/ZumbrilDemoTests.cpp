// The demo as a user runs it, against servers the test controls: it ends with one line that says
// the cause as soon as the library's log tells it, a usage error for an option without its value,
// and, against a server other than its own, what it saw rather than what only the server knows.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ZMJSON.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMTestCertificates.hpp"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct DemoRun {
  int exitStatus = -1;
  std::string output;  // stdout and stderr together
};

// Runs the demo to its end (it bounds its own waits) and collects what it printed.
DemoRun runDemo(std::vector<std::string> arguments) {
  DemoRun run;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  std::string program = ZM_DEMO_PROGRAM;
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (spawned) {
    char chunk[4096];
    pollfd ready{output[0], POLLIN, 0};
    while (poll(&ready, 1, 60000) > 0) {
      const ssize_t length = read(output[0], chunk, sizeof chunk);
      if (length <= 0) break;
      run.output.append(chunk, static_cast<std::size_t>(length));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(output[0]);
  return run;
}

// The init answer of a server whose attribution comes after a short wait, as the demo's own gives.
ZMMeasurementServerAnswer quickInitAnswer() {
  return ZMMeasurementServerAnswer::json(
      200, *ZMJSON::write(ZMObject(ZMDictionary{{"success", true},
                                                {"flags", ZMDictionary{{"getattribution_wait", 1},
                                                                       {"zmtracker_wait", 15},
                                                                       {"resend_initial", false}}}}),
                          false));
}

TEST(ZumbrilDemo, SaysTheCauseOfAFailureInOneLine) {
  const auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  server->setAnswer("/track/zminit", ZMMeasurementServerAnswer::json(500, R"({"success": false})"));
  const auto otherAuthority = ZMTestCertificates::make();
  ASSERT_NE(otherAuthority, nullptr);
  ZMTemporaryDirectory folder;
  const std::string nothingListening = "127.0.0.1:" + std::to_string(ZMMeasurementServer::closedPort());

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* line;
  };
  const std::vector<Case> cases{
      {"nothing listening", {"--server", nothingListening}, "zm_demo: FAILED: connection refused ("},
      {"a missing CA file",
       {"--server", server->hostName(), "--ca", folder.path() + "/missing.pem"},
       "zm_demo: FAILED: secure connection failed (cannot read the CA file "},
      {"a CA that does not sign the server",
       {"--server", server->hostName(), "--ca", otherAuthority->caFile()},
       "zm_demo: FAILED: certificate not trusted ("},
      {"a refused host name",
       {"--server", "collector.example.com/track"},
       "zm_demo: FAILED: host name refused: collector.example.com/track (the requests would go to "},
      {"an HTTP error", {"--server", server->hostName(), "--ca", server->certificateAuthorityFile()},
       "zm_demo: FAILED: HTTP error 500 (InitNetTransaction)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DemoRun run = runDemo(c.arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_THAT(run.output, HasSubstr(c.line));
    EXPECT_THAT(run.output, Not(HasSubstr("within 20 s")));  // told, not waited out
  }
}

TEST(ZumbrilDemo, AnOptionWithoutItsValueIsAUsageError) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--server"}, {"--server", "127.0.0.1:1", "--ca"}}) {
    const DemoRun run = runDemo(arguments);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_THAT(run.output, HasSubstr(" needs a value"));
    EXPECT_THAT(run.output, HasSubstr("usage: zm_demo"));
    EXPECT_THAT(run.output, Not(HasSubstr("unknown argument")));
  }
}

TEST(ZumbrilDemo, AgainstAnotherServerItReportsWhatItSaw) {
  const auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  server->setAnswer("/track/zminit", quickInitAnswer());
  const DemoRun run = runDemo({"--server", server->hostName(), "--ca", server->certificateAuthorityFile()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("InitNetTransaction succeeded at the server"));
  EXPECT_THAT(run.output, HasSubstr("requests succeeded at " + server->hostName()));
  EXPECT_THAT(run.output, Not(HasSubstr("every request was delivered")));
}

}  // namespace
