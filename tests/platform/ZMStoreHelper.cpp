// A second process for the store's tests. It reports on stdout, one line at a time:
//   script PATH   runs ZMStoreScript() on the store at PATH: "<n>" after each of the n steps,
//                 "syncing <n>" and "synced <n>" around a synchronize, "done" at the end; then
//                 waits for stdin to close
//   hold PATH     opens the store at PATH, sets "holder" to its process id, says "ready <1|0>"
//                 (persistent or not) and waits for stdin to close
//   exit PATH     sets "k0" to "k99" in the standard store at PATH and leaves through exit()

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/ZMUserDefaults.hpp"
#include "testing/ZMHelperProcess.hpp"
#include "tests/platform/ZMStoreScript.hpp"

using ZMHelperProgram::say;
using ZMHelperProgram::waitForInputToClose;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::string path = argv[2];
  if (mode == "script") {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    std::size_t done = 0;
    for (const ZMStoreScriptStep& step : ZMStoreScript()) {
      ++done;
      switch (step.action) {
        case ZMStoreScriptStep::Action::Set: store->setObject(step.value, step.key); break;
        case ZMStoreScriptStep::Action::Remove: store->removeObjectForKey(step.key); break;
        case ZMStoreScriptStep::Action::Synchronize:
          say("syncing " + std::to_string(done));
          if (!store->synchronize()) return 1;
          say("synced " + std::to_string(done));
          continue;
      }
      say(std::to_string(done));
    }
    say("done");
    waitForInputToClose();
    return 0;
  }
  if (mode == "hold") {
    auto store = ZMUserDefaults::userDefaultsWithPath(path);
    store->setObject(static_cast<std::int64_t>(getpid()), "holder");
    say(store->isPersistent() ? "ready 1" : "ready 0");
    waitForInputToClose();
    return 0;
  }
  if (mode == "exit") {
    ZMUserDefaults::setStandardStorePath(path);
    for (int i = 0; i < 100; ++i) ZMUserDefaults::standardUserDefaults()->setObject(i, "k" + std::to_string(i));
    std::exit(0);
  }
  return 2;
}
