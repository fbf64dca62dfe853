/*
 * Ties a folder to an object's lifetime: the constructor makes it or throws, and paths from file()
 * are good only while the object lives.
 */
#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it at the end.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

class ZMTemporaryDirectory {
 public:
  ZMTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zm-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so path_ is taken from the buffer afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
  }
  ~ZMTemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ZMTemporaryDirectory(const ZMTemporaryDirectory&) = delete;
  ZMTemporaryDirectory& operator=(const ZMTemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};
