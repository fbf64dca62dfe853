/*
 * Obtains a user agent string asynchronously from the provider in the shared platform adapters,
 * and also builds the library's own product token. A retrieval starts in the loading state; the
 * provider's answer is posted to the main queue, where deliver hands it to the completion.
 * stopLoading and deliver compete for the same flag under the retrieval's mutex, and whichever
 * clears it first decides the outcome. Exceptions from the provider, its stop block or the
 * completion are caught and logged as warnings.
 */
#include "tracker/ZumbrilUserAgent.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/ZumbrilLogController.hpp"
#include "platform/ZMQueue.hpp"
#include "tracker/ZumbrilPlatformReadings.hpp"
#include "tracker/ZumbrilTrackerConstants.hpp"

namespace {

// Log sites.
constexpr const char* kMissingCompletionSiteUUID = "12593f07-d917-41c1-b35b-e9f6164cd0a1";
constexpr const char* kProviderSiteUUID = "c08e4bd1-e985-401b-9428-2645c339ee65";
constexpr const char* kCompletionSiteUUID = "ff9e9493-5d48-426d-8f9f-f3d356b7baaf";
constexpr const char* kStopSiteUUID = "600e790f-d4c6-4442-adc2-4854d10e333b";

std::string libraryProductString() { return std::string("ZumbrilTrackeriOS/") + kZumbrilTrackerSDKVersionNumberString; }

const ZMObject& classNameString() {
  static const ZMObject name("UserAgent");
  return name;
}

// Call this from inside a catch block: std::current_exception is null when no exception is being
// handled.
void reportCaughtException(const char* uuidString) {
  ZumbrilLogController::shared().printWarningWithClassNameString(classNameString(), uuidString,
                                                                 std::current_exception());
}

// Text fit for a comment of a product token: no control characters, no comment delimiters.
std::string commentText(const std::string& text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    // Each unfit byte becomes one space, so the length is kept: "a(b)" gives "a b ". The unsigned
    // cast keeps bytes from 0x80 up, such as UTF-8 sequences, from comparing as negative and being
    // blanked.
    cleaned += (byte < 0x20 || byte == 0x7F || character == '(' || character == ')' || character == '\\') ? ' ' : character;
  }
  return cleaned;
}

}  // namespace

// Retrieval

bool ZumbrilUserAgentRetrieval::isLoading() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return loadingBool_;
}

void ZumbrilUserAgentRetrieval::stopLoading() {
  ZumbrilUserAgentProvider::StopBlock stop;
  CompletionBlock released;
  {
    // Both blocks are moved out under the lock but run or destroyed after it is released. The
    // mutex is not recursive, so a stop block that called isLoading while it was held would
    // deadlock.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!loadingBool_) return;
    loadingBool_ = false;
    stop = std::move(stop_);
    released = std::move(completion_);
  }
  try {
    if (stop) stop();
  } catch (...) {
    reportCaughtException(kStopSiteUUID);
  }
}

void ZumbrilUserAgentRetrieval::deliver(const ZMObject& answer) {
  CompletionBlock completion;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A second answer, or one still queued when the retrieval was stopped, ends here; completion_
    // has already been moved from by then.
    if (!loadingBool_) return;
    loadingBool_ = false;
    completion = std::move(completion_);
    stop_ = nullptr;
  }
  try {
    completion(answer.isString() ? answer : ZMObject());
  } catch (...) {
    reportCaughtException(kCompletionSiteUUID);
  }
}

// Starting

std::shared_ptr<ZumbrilUserAgentRetrieval> ZumbrilUserAgent::webViewToRetrieveUserAgentWithCompletionHandlerBlock(
    std::function<void(ZMObject userAgentString)> completionHandlerBlock) {
  if (!completionHandlerBlock) {
    ZumbrilLogController::shared().printWarningWithClassNameString(classNameString(), kMissingCompletionSiteUUID);
    return nullptr;
  }
  auto retrieval = std::make_shared<ZumbrilUserAgentRetrieval>(ZumbrilUserAgentRetrieval::Private{},
                                                              std::move(completionHandlerBlock));
  // The pending answer holds the retrieval until it has been delivered.
  auto answer = [retrieval](ZMObject userAgentString) {
    ZMQueue::main().async([retrieval, userAgentString = std::move(userAgentString)] { retrieval->deliver(userAgentString); });
  };
  try {
    ZumbrilUserAgentProvider::StopBlock stop =
        ZumbrilPlatformAdapters::shared()->userAgent->retrieveUserAgentWithCompletionBlock(answer);
    // The answer may have been delivered, or the retrieval stopped, before the provider returned
    // its stop block. Checking the flag under the lock keeps a finished retrieval from holding a
    // block it will not use.
    std::lock_guard<std::mutex> guard(retrieval->mutex_);
    if (retrieval->loadingBool_) retrieval->stop_ = std::move(stop);
  } catch (...) {
    reportCaughtException(kProviderSiteUUID);
    // Nil goes through the same queue as a real answer. If the provider answered and then threw,
    // its earlier answer is ahead in line and this one is dropped by deliver.
    answer(nullptr);
  }
  return retrieval;
}

ZMObject ZumbrilUserAgent::defaultUserAgentString() {
  std::string text = libraryProductString();
  // Both readings are cleaned first, so a parenthesis inside one cannot end the comment early.
  text += " (" + commentText(ZumbrilDevice::operatingSystemNameAndVersionString().stringValue());
  if (const ZMObject machine = ZumbrilSystemController::hardwareMachineModelIdString()) {
    text += "; " + commentText(machine.stringValue());
  }
  text += ")";
  return ZMObject(std::move(text));
}
