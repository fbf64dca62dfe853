// Requests per second to the local HTTPS measurement server through a session per request (as the
// transactions send), over kept-alive connections against a new TLS connection for each request.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/ZMCurlTransport.hpp"
#include "platform/ZMThreadedScheduler.hpp"
#include "platform/ZMURLSession.hpp"
#include "testing/ZMMeasurementServer.hpp"
#include "testing/ZMRecordingSessionDelegate.hpp"

namespace {

// Each iteration opens its own session, posts one small JSON body and blocks until the delegate
// reports completion, so the rate is that of exchanges made one after another, not in parallel.
// The scheduler backend, server, transport and request are set up once, outside the timed loop.
// The transport outlives the sessions, which is what lets a kept connection serve later
// iterations; the two captures differ only in reuseConnections.
void BM_HTTPSRequest(benchmark::State& state, bool reuseConnections) {
  auto scheduler = ZMThreadedScheduler::make();
  ZMScheduler::setBackend(scheduler);
  auto server = ZMMeasurementServer::start();
  if (!server) {
    state.SkipWithError("the local server did not start");
    return;
  }
  auto transport = ZMCurlTransport::make(
      {server->certificateAuthorityFile(), ZMCurlTransport::kDefaultMaximumResponseBodyBytes, reuseConnections});
  auto configuration = ZMURLSessionConfiguration::ephemeralSessionConfiguration();
  configuration.setHTTPAdditionalHeaders({{"Accept", "application/json"}, {"Content-Type", "application/json"}});
  configuration.setTimeoutIntervalForRequest(20);
  configuration.setTimeoutIntervalForResource(20);
  configuration.setTransport(transport);
  auto request = ZMURLRequest::requestWithURL(*ZMURL::URLWithString(server->baseURLString() + "/track/json"));
  request.setHTTPMethod("POST");
  const std::string body = R"({"nt_id":"7f1c","action":"event","sdk_protocol":"6","data":{"event_name":"purchase"}})";
  request.setHTTPBody(ZMBytes(body.begin(), body.end()));

  for (auto _ : state) {
    auto delegate = std::make_shared<ZMRecordingSessionDelegate>();
    auto session = ZMURLSession::sessionWithConfiguration(configuration, delegate);
    session->dataTaskWithRequest(request)->resume();
    // The task is already started, and the wait below still expects its completion, so the
    // invalidation must let it finish.
    session->finishTasksAndInvalidate();
    if (!delegate->waitForCompletion(20) || delegate->error()) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("an exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  transport->shutdown();
  server->stop();
  ZMScheduler::setBackend(nullptr);
}
// Wall time, because this thread mostly sleeps in the wait: a rate from its CPU time would come
// out far too high.
BENCHMARK_CAPTURE(BM_HTTPSRequest, reused_connection, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_HTTPSRequest, new_connection_each, false)->UseRealTime();

}  // namespace
