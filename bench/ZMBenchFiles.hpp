#pragma once
// Small file helpers of the end-to-end benchmarks: a line from a pipe, a file's size.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

// One line of the stream without its newline; empty at its end.
inline std::string readLine(FILE* stream) {
  char line[4096];
  if (!std::fgets(line, sizeof line, stream)) return {};
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// 0 when there is no such file.
inline std::uintmax_t fileSize(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<std::uintmax_t>(status.st_size) : 0;
}
