#pragma once
// The library's HTTPS transport, on libcurl.
//
// One I/O thread of its own drives libcurl's multi interface for every exchange of every session
// that uses the transport, so connections are kept alive and reused across sessions. The thread
// only reports to the sessions' receivers, which move the events onto the sessions' queues: it
// never runs a block of the library.
//
// What it does and never does:
// - HTTPS only; TLS peer and host verification are always on, against the system's CA store plus,
//   when set, one more CA file (a host's private CA, or a test's). No option turns verification off.
// - proxies come from the environment (https_proxy, all_proxy, no_proxy), as libcurl reads them.
// - no redirect is followed (a 3xx status is the answer), no cookie is kept or sent, no
//   "Expect: 100-continue" is sent, and libcurl adds no "Accept" or "Content-Type" of its own.
// - a response body beyond the cap fails the exchange (ResponseTooLarge).
// - what its connections trust is read once per transport, by the I/O thread as it starts (ahead of
//   the first exchange), into one store that every connection shares (ZMTLSTrustStore).
//
// shutdown() (and the destructor) completes the exchanges still running with Cancelled, closes the
// connections and joins the thread (on the I/O thread itself, it lets the thread finish alone, and
// the process joins it when it exits); an exchange started afterwards completes at once, Cancelled.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/ZMURLTransport.hpp"

class ZMCurlTransport final : public ZMURLTransport {
 public:
  // The measurement server's answers are a few kilobytes; a body is read whole into memory.
  static constexpr std::size_t kDefaultMaximumResponseBodyBytes = 1024 * 1024;
  // Connections open to one host at once. Exchanges beyond them wait for one to come free and then
  // reuse it: without the bound, a burst opened a connection for each exchange, overflowed the
  // cache of idle ones and closed them, so that every exchange paid a new TLS handshake. As many as
  // the library keeps exchanges in flight, so that a server answering after tens of milliseconds
  // still receives a few hundred requests a second.
  static constexpr std::size_t kMaximumConnectionsPerHost = 32;
  // Idle connections kept for reuse, across hosts: every connection of a busy host, and some more.
  static constexpr std::size_t kMaximumCachedConnections = 2 * kMaximumConnectionsPerHost;
  // Seconds a connection may have been idle and still be reused.
  static constexpr long kMaximumIdleSecondsForReuse = 2;

  struct Options {
    // A PEM file of CA certificates trusted besides the system's; empty: none. A file that cannot
    // be read fails every exchange (SecureConnectionFailed) rather than being skipped.
    std::string additionalCertificateAuthorityFile;
    std::size_t maximumResponseBodyBytes = kDefaultMaximumResponseBodyBytes;
    // False: a new connection for every exchange, closed after it (for measurements).
    bool reuseConnections = true;
  };

  static std::shared_ptr<ZMCurlTransport> make();
  static std::shared_ptr<ZMCurlTransport> make(Options options);
  ~ZMCurlTransport() override;

  void startExchange(ZMURLTransportRequest request, std::shared_ptr<ZMURLTransportReceiver> receiver) override;
  void shutdown() override;

  struct State;

 private:
  explicit ZMCurlTransport(Options options);

  // Shared with the I/O thread, which may outlive the transport when the transport's last
  // reference goes on that thread (a completion releasing its session).
  std::shared_ptr<State> state_;
};
