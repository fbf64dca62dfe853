/*
 * These tests install a sink through static calls on the console, write records and compare what
 * arrives. A sink receives either the record alone or its level as well, and passing nullptr
 * brings back the default output. The sinks capture locals by reference, so each must be taken out
 * before its test returns, and the last test depends on that too.
 */
#include "platform/ZMConsole.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(ZMConsole, OneRecordPerCallThroughTheHostsSink) {
  std::mutex mutex;
  std::vector<std::string> records;
  ZMConsole::setSink([&](std::string_view record) {
    std::lock_guard<std::mutex> lock(mutex);
    records.emplace_back(record);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) ZMConsole::write("line\nfrom " + std::to_string(t));
    });
  }
  for (auto& thread : threads) thread.join();
  // The joins come first, so no writer can still be inside the sink and the records can be read
  // without the mutex.
  ZMConsole::setSink(nullptr);
  ASSERT_EQ(records.size(), 1000u);
  for (const std::string& record : records) EXPECT_EQ(record.rfind("line\nfrom ", 0), 0u);
}

TEST(ZMConsole, ASinkMayTakeEachRecordsLevelOrTheRecordAlone) {
  std::vector<std::pair<std::uint64_t, std::string>> levelled;
  ZMConsole::setSink([&](std::uint64_t logLevelEnum, std::string_view record) { levelled.emplace_back(logLevelEnum, record); });
  ZMConsole::write(ZMConsole::kErrorLogLevelEnum, "an error");
  ZMConsole::write("a platform report");
  std::vector<std::string> plain;
  ZMConsole::setSink([&](std::string_view record) { plain.emplace_back(record); });
  ZMConsole::write(5, "a debug line");
  ZMConsole::setSink(nullptr);
  // A write that names no level arrives as level 3.
  EXPECT_EQ(levelled, (std::vector<std::pair<std::uint64_t, std::string>>{{2, "an error"}, {3, "a platform report"}}));
  EXPECT_EQ(plain, std::vector<std::string>{"a debug line"});
}

TEST(ZMConsole, DefaultSinkWritesAPrefixedRecordToStandardError) {
  ::testing::internal::CaptureStderr();
  ZMConsole::write("hello console");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("hello console\n"), std::string::npos);
  // A missing text gives npos, which also exceeds 20, so the check above is the one that proves
  // its presence.
  EXPECT_GT(written.find("hello console"), 20u);  // behind the time and process prefix
}

}  // namespace
