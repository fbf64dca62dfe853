#pragma once
// The console: where the library's log records go.
//
// One call writes one record, whole, and is safe from any thread. By default a record goes to
// stderr behind a prefix of the local time and the process and thread ids; a host may route the
// records elsewhere with setSink (the sink then receives the bare record and must be thread-safe).

#include <functional>
#include <string_view>

class ZMConsole {
 public:
  using Sink = std::function<void(std::string_view record)>;

  static void write(std::string_view record);
  // Replaces the destination of every later record; an empty sink restores stderr.
  static void setSink(Sink sink);
  // The default destination: stderr with the time and process prefix.
  static void writeToStandardError(std::string_view record);
};
