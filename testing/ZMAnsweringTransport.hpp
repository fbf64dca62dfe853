#pragma once
// A transport for benchmarks: it answers every exchange at once, on the caller's thread, with
// status 200 and {"success":true}, and keeps nothing.

#include <memory>

#include "platform/ZMURLTransport.hpp"

class ZMAnsweringTransport final : public ZMURLTransport {
 public:
  void startExchange(ZMURLTransportRequest, std::shared_ptr<ZMURLTransportReceiver> receiver) override {
    receiver->transportDidReceiveResponse(ZMHTTPURLResponse(200, {{"Content-Type", "application/json"}}));
    receiver->transportDidReceiveData(body_);
    receiver->transportDidCompleteWithError(std::nullopt);
  }

 private:
  const ZMBytes body_{'{', '"', 's', 'u', 'c', 'c', 'e', 's', 's', '"', ':', 't', 'r', 'u', 'e', '}'};
};
