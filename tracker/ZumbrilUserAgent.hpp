#pragma once
// The user agent: one asynchronous retrieval through the process-wide user-agent provider.
//
// The retrieval object stands where an off-screen web view would: the caller keeps it until the
// completion has run, may ask whether it is still loading, and may stop it. The completion runs
// at most once, on the main queue, never before the call that started it has returned, with text
// or nil (an answer that is not text, or a provider that throws, gives nil). A stopped retrieval
// calls nothing.
//
// The default provider answers at once with a product token naming the library, its version, the
// OS and the machine: "ZumbrilTrackeriOS/3.1.4 (Debian GNU/Linux 12; x86_64)".

#include <functional>
#include <memory>
#include <mutex>

#include "platform/ZMObject.hpp"
#include "tracker/ZumbrilPlatformAdapters.hpp"

class ZumbrilUserAgentRetrieval {
 public:
  using CompletionBlock = std::function<void(ZMObject userAgentString)>;

  bool isLoading() const;
  // Abandons the retrieval: the completion is not called, and the provider is told to stop.
  void stopLoading();

 private:
  friend class ZumbrilUserAgent;
  struct Private {};

 public:
  ZumbrilUserAgentRetrieval(Private, CompletionBlock completion) : completion_(std::move(completion)) {}
  ZumbrilUserAgentRetrieval(const ZumbrilUserAgentRetrieval&) = delete;
  ZumbrilUserAgentRetrieval& operator=(const ZumbrilUserAgentRetrieval&) = delete;

 private:
  // On the main queue: the first answer reaches the completion.
  void deliver(const ZMObject& answer);

  mutable std::mutex mutex_;
  CompletionBlock completion_;
  ZumbrilUserAgentProvider::StopBlock stop_;
  bool loadingBool_ = true;
};

class ZumbrilUserAgent {
 public:
  ZumbrilUserAgent() = delete;
  // A new retrieval, returned at once; nullptr (and a warning) without a completion.
  static std::shared_ptr<ZumbrilUserAgentRetrieval> webViewToRetrieveUserAgentWithCompletionHandlerBlock(
      std::function<void(ZMObject userAgentString)> completionHandlerBlock);

  // The default provider's text.
  static ZMObject defaultUserAgentString();
};
