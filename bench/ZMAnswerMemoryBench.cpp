// The peak heap of reading the largest answer the library accepts (a body of at most 1 MiB, of at
// most 100,000 values), in the shapes that cost the most per byte; of an oversized document that
// the reader refuses; and of a whole exchange whose answer is the largest accepted one.
//
// Every allocation of this program goes through the counting operator new below, so "peak_bytes"
// is what a read or an exchange holds at its worst on top of what was held before it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "net/ZumbrilDictionaryNetTransaction.hpp"
#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMJSON.hpp"
#include "platform/ZMURLTransport.hpp"
#include "platform/ZMUserDefaults.hpp"
#include "platform/ZMVirtualScheduler.hpp"
#include "testing/ZMTestNetTransactions.hpp"
#include "testing/ZMTestValues.hpp"

namespace {

std::atomic<std::size_t> heldBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* allocate(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  const std::size_t held = heldBytes.fetch_add(malloc_usable_size(pointer), std::memory_order_relaxed) +
                           malloc_usable_size(pointer);
  std::size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (held > peak && !peakBytes.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
  return pointer;
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  heldBytes.fetch_sub(malloc_usable_size(pointer), std::memory_order_relaxed);
  std::free(pointer);
}

// The peak of what runs in `work` above what was held when it began.
template <class Work>
std::size_t peakOf(Work&& work) {
  const std::size_t before = heldBytes.load();
  peakBytes.store(before);
  work();
  return peakBytes.load() - before;
}

constexpr std::size_t kAnswerCap = ZMCurlTransport::kDefaultMaximumResponseBodyBytes;
constexpr std::size_t kAnswerValues = 100'000;

// Documents of about `bytes` bytes, each of at most `values` values counting the container.
std::string numbers(std::size_t bytes, std::size_t values) {
  std::string text = "[";
  for (std::size_t i = 1; i < values && text.size() + 11 < bytes; ++i) text += (i > 1 ? "," : "") + std::to_string(100000000 + i);
  return text + "]";
}
std::string ones(std::size_t bytes, std::size_t values) {
  std::string text = "[1";
  for (std::size_t i = 2; i < values && text.size() + 3 < bytes; ++i) text += ",1";
  return text + "]";
}
std::string strings(std::size_t bytes, std::size_t values) {
  std::string text = "[";
  for (std::size_t i = 1; i < values && text.size() + 11 < bytes; ++i) text += i > 1 ? ",\"abcdefg\"" : "\"abcdefg\"";
  return text + "]";
}
std::string objects(std::size_t bytes, std::size_t values) {
  std::string text = "[";
  for (std::size_t i = 1; i + 1 < values && text.size() + 14 < bytes; i += 2) text += i > 1 ? ",{\"k\":\"vvvv\"}" : "{\"k\":\"vvvv\"}";
  return text + "]";
}
std::string dictionary(std::size_t bytes, std::size_t values) {
  std::string text = "{";
  for (std::size_t i = 1; i < values && text.size() + 16 < bytes; ++i) {
    text += (i > 1 ? ",\"k" : "\"k") + std::to_string(1000000 + i) + "\":" + std::to_string(i % 1000);
  }
  return text + "}";
}

using Shape = std::string (*)(std::size_t, std::size_t);

void readAnswer(benchmark::State& state, Shape shape, std::size_t bytes, std::size_t values) {
  const std::string text = shape(bytes, values);
  std::size_t peak = 0;
  bool accepted = false;
  for (auto _ : state) {
    peak = peakOf([&] {
      const ZMObject answer = ZMJSON::read(text, kAnswerValues);
      accepted = !answer.isNil();
      benchmark::DoNotOptimize(answer);
    });
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_text_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.counters["accepted"] = accepted ? 1 : 0;
}

// The largest accepted answer.
void BM_ReadLargestAcceptedAnswer(benchmark::State& state, Shape shape) { readAnswer(state, shape, kAnswerCap, kAnswerValues); }
BENCHMARK_CAPTURE(BM_ReadLargestAcceptedAnswer, ones, ones)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadLargestAcceptedAnswer, numbers, numbers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadLargestAcceptedAnswer, strings, strings)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadLargestAcceptedAnswer, objects, objects)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadLargestAcceptedAnswer, dictionary, dictionary)->Unit(benchmark::kMillisecond);

// A document of 8 MiB of small numbers, refused once it passes the limit on values.
void BM_ReadOversizedDocument(benchmark::State& state) { readAnswer(state, numbers, 8 * kAnswerCap, 8 * kAnswerCap); }
BENCHMARK(BM_ReadOversizedDocument)->Unit(benchmark::kMillisecond);

// Answers every exchange at once with the body, in the 16 KiB pieces that libcurl hands on.
class LargeAnswerTransport final : public ZMURLTransport {
 public:
  explicit LargeAnswerTransport(std::string body) : body_(std::move(body)) {}
  void startExchange(ZMURLTransportRequest, std::shared_ptr<ZMURLTransportReceiver> receiver) override {
    receiver->transportDidReceiveResponse(ZMHTTPURLResponse(200, {{"Content-Type", "application/json"}}));
    constexpr std::size_t kPiece = 16 * 1024;
    for (std::size_t at = 0; at < body_.size(); at += kPiece) {
      const std::string_view piece = std::string_view(body_).substr(at, kPiece);
      receiver->transportDidReceiveData(ZMBytes(piece.begin(), piece.end()));
    }
    receiver->transportDidCompleteWithError(std::nullopt);
  }

 private:
  const std::string body_;
};

// One init request, posted and answered with the largest accepted answer (an object, so that it
// is the response dictionary), in virtual time: the body pieces, the buffer, the read, the log
// entry and the completion.
void BM_ExchangeOfTheLargestAcceptedAnswer(benchmark::State& state) {
  std::string answer = R"({"success":true,"list":)" + numbers(kAnswerCap - 64, kAnswerValues - 3) + "}";
  const std::size_t answerBytes = answer.size();
  auto scheduler = ZMVirtualScheduler::make();
  ZMScheduler::setBackend(scheduler);
  ZMUserDefaults::setStandardUserDefaults(ZMUserDefaults::inMemoryUserDefaults());
  ZMURLTransport::setDefaultTransport(std::make_shared<LargeAnswerTransport>(std::move(answer)));
  auto delegate = std::make_shared<ZMTestNetTransactionDelegate>();
  std::size_t peak = 0;
  bool succeeded = false;
  for (auto _ : state) {
    peak = peakOf([&] {
      auto init = ZumbrilDictionaryNetTransaction::dictionaryNetTransactionWithNetTransactionSpecNameString(
          ZMObject("InitNetTransaction"), nullptr, delegate, true);
      scheduler->runUntilIdle();
      succeeded = init->completeBool() && init->serverSuccessBoolValid()->valueBool();
    });
    scheduler->advanceBy(121);  // the disarmed guard goes, as time would
  }
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_answer_byte"] = static_cast<double>(peak) / static_cast<double>(answerBytes);
  state.counters["succeeded"] = succeeded ? 1 : 0;
  ZMURLTransport::setDefaultTransport(nullptr);
  ZMUserDefaults::setStandardUserDefaults(nullptr);
  ZMScheduler::setBackend(nullptr);
}
BENCHMARK(BM_ExchangeOfTheLargestAcceptedAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
