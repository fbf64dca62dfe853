// The local measurement server itself: what the tests and benchmarks that use it rely on, where no
// exchange shows it reliably.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/ZMCurlTransport.hpp"
#include "testing/ZMMeasurementServer.hpp"

namespace {

// The room of the socket of this process that listens on the port: how many connections may wait
// to be accepted.
std::optional<unsigned> listeningBacklog(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int descriptor = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_in address{};
    length = sizeof address;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
      continue;
    }
    // For a listening socket the kernel reports its backlog in this field.
    tcp_info info{};
    length = sizeof info;
    if (getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return info.tcpi_sacked;
  }
  return std::nullopt;
}

// A burst opens up to this many connections at once; should they overflow the queue of those not
// yet accepted while the server's accepting thread waits for a core, the kernel drops a handshake's
// last step, and that connection's first request is held about a second, until it is sent again.
TEST(MeasurementServer, ListensWithRoomForEveryConnectionABurstOpensAtOnce) {
  const auto server = ZMMeasurementServer::start();
  ASSERT_NE(server, nullptr);
  const std::optional<unsigned> backlog = listeningBacklog(server->port());
  ASSERT_TRUE(backlog.has_value());
  EXPECT_GE(*backlog, ZMCurlTransport::kMaximumConnectionsPerHost);
}

}  // namespace
