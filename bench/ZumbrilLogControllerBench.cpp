// The logger's cost on the printing thread: a message below the current level (the common case for
// progress and detail), with and without an observer of "LogController.didPrint", a written entry,
// a multi-part entry, and the digit test.
#include <benchmark/benchmark.h>

#include "core/ZMStringAdditions.hpp"
#include "core/ZumbrilLogController.hpp"
#include "core/ZumbrilMultipartPrint.hpp"
#include "platform/ZMConsole.hpp"
#include "platform/ZMNotificationCenter.hpp"

namespace {

// Routes the console to nowhere and sets the logger up for one benchmark.
class QuietConsole {
 public:
  // Both settings go to the shared logger, so they reach past this object until the destructor
  // runs. Written entries cost their formatting but no terminal output.
  QuietConsole(std::uint64_t level, bool multiLine) {
    ZMConsole::setSink([](std::string_view record) { benchmark::DoNotOptimize(record.data()); });
    ZumbrilLogController::shared().configureWithLogLevelEnum(level, multiLine);
  }
  // Sets level 3 and multi-line output whatever the constructor found, so nested instances would
  // not give the outer one its settings back.
  ~QuietConsole() {
    ZMConsole::setSink(nullptr);
    ZumbrilLogController::shared().configureWithLogLevelEnum(3, true);
  }
};

void BM_PrintBelowLevel(benchmark::State& state) {
  QuietConsole quiet(3, true);
  for (auto _ : state) {
    // A higher number is more detailed: 5 against the current level 3 is not written. The ZMObject
    // arguments are still built in every iteration and are part of the measured time.
    ZumbrilLogController::shared().printWithLogLevelEnum(5, "NetTransaction", ZMObject(), "sent %@ in %.4f s",
                                                         ZMObject("session"), 0.1234);
  }
}
BENCHMARK(BM_PrintBelowLevel);

void BM_PrintBelowLevelObserved(benchmark::State& state) {
  QuietConsole quiet(3, true);
  auto token = ZMNotificationCenter::defaultCenter().addObserverForName(
      kZumbrilLogControllerDidPrintNotificationName, nullptr,
      [](const ZMNotification& notification) { benchmark::DoNotOptimize(notification.userInfo.count()); });
  for (auto _ : state) {
    // The same call as in BM_PrintBelowLevel, so the difference between the two results is the
    // cost of having an observer.
    ZumbrilLogController::shared().printWithLogLevelEnum(5, "NetTransaction", ZMObject(), "sent %@ in %.4f s",
                                                         ZMObject("session"), 0.1234);
  }
  // The center is process-wide: an observer left there would add its cost to the benchmarks that
  // follow.
  ZMNotificationCenter::defaultCenter().removeObserver(token);
}
BENCHMARK(BM_PrintBelowLevelObserved);

void BM_PrintWrittenWithDictionary(benchmark::State& state) {
  // Level 6 lets the level 5 entry through; the argument 0 or 1 selects single-line or multi-line
  // output.
  QuietConsole quiet(6, state.range(0) != 0);
  const ZMObject dictionary(ZMDictionary{{"event", "session"}, {"count", 3}, {"elapsed", 0.25}});
  for (auto _ : state) {
    ZumbrilLogController::shared().printWithLogLevelEnum(5, "NetTransaction", dictionary, "completed");
  }
}
BENCHMARK(BM_PrintWrittenWithDictionary)->ArgName("multiLine")->Arg(0)->Arg(1);

void BM_MultipartEntry(benchmark::State& state) {
  QuietConsole quiet(6, true);
  auto entry = ZumbrilMultipartPrint::multipartPrintWithLogLevelEnum(5, "Request", "NetTransaction",
                                                                     "0f8fad5b-d9cb-469f-a165-70867728950e");
  const ZMObject body(ZMDictionary{{"event", "session"}, {"count", 3}});
  for (auto _ : state) {
    // Resetting lets one entry object serve every iteration, so its creation stays outside the
    // measured time.
    entry->reset();
    entry->appendWithPlainString("url: https://example.invalid/session");
    entry->appendWithPlainString("attempt: (1 of 4)");
    entry->appendWithSectionNameString("requestBodyObject", body);
    entry->finish();
  }
}
BENCHMARK(BM_MultipartEntry);

void BM_IsNumericBool(benchmark::State& state) {
  const std::string ascii = "12345678901234567890";
  const std::string arabicIndic = "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9\xD9\xA0";
  // Both texts are 20 bytes long, but the second holds ten two-byte characters, so equal times
  // would mean equal cost per byte, not per digit.
  const std::string& text = state.range(0) != 0 ? arabicIndic : ascii;
  for (auto _ : state) benchmark::DoNotOptimize(isNumericBool(text));
}
BENCHMARK(BM_IsNumericBool)->ArgName("nonASCII")->Arg(0)->Arg(1);

}  // namespace
