// Runs the local HTTPS measurement server until interrupted, printing each request it receives.
//
//   zm_measurement_server [--port N]
//
// It prints the address to point the library at and the CA file a client must trust.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "testing/ZMMeasurementServer.hpp"

namespace {

void printRequest(const ZMMeasurementServerRequest& request) {
  static std::mutex outputMutex;
  std::lock_guard<std::mutex> lock(outputMutex);
  std::cout << request.method << " " << request.path << "\n";
  for (const auto& [name, value] : request.headers) std::cout << "  " << name << ": " << value << "\n";
  if (!request.body.empty()) std::cout << "  " << request.body << "\n";
  std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: " << argv[0] << " [--port N]\n";
      return 2;
    }
  }
  // The server's threads inherit the blocked signals; this thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = ZMMeasurementServer::start({port, printRequest});
  if (!server) {
    std::cerr << "zm_measurement_server: could not start (certificates or port)\n";
    return 1;
  }
  std::cout << "listening on " << server->baseURLString() << "\n"
            << "trust the CA file " << server->certificateAuthorityFile() << "\n"
            << std::endl;
  int received = 0;
  sigwait(&stopSignals, &received);
  server->stop();
  return 0;
}
