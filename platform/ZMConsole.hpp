#pragma once
// The console: where the library's log records go.
//
// One call writes one record, whole, and is safe from any thread. By default a record goes to
// stderr behind a prefix of the local time and the process and thread ids; a host may route the
// records elsewhere with setSink (the sink then receives the bare record and must be thread-safe).
// A sink may take each record's level too, as the logger numbers its levels: 2 error, 3 warning,
// 4 info, 5 debug, 6 trace (a record the logger writes has its message's level, which at the trace
// level may also be 0, 1 or above 6; the platform layer's own reports are warnings).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

class ZMConsole {
 public:
  using Sink = std::function<void(std::uint64_t logLevelEnum, std::string_view record)>;
  // A sink that takes the record alone.
  using RecordSink = std::function<void(std::string_view record)>;

  static constexpr std::uint64_t kErrorLogLevelEnum = 2;
  static constexpr std::uint64_t kWarningLogLevelEnum = 3;

  static void write(std::uint64_t logLevelEnum, std::string_view record);
  // A warning.
  static void write(std::string_view record) { write(kWarningLogLevelEnum, record); }
  // Replaces the destination of every later record; an empty sink restores stderr.
  static void setSink(Sink sink);
  static void setSink(RecordSink sink);
  static void setSink(std::nullptr_t) { setSink(Sink()); }
  // The default destination: stderr with the time and process prefix.
  static void writeToStandardError(std::string_view record);
};
