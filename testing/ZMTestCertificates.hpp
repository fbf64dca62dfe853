#pragma once
// Certificates made at run time for a local TLS server: a CA of its own and a server certificate
// it signed for "localhost" and 127.0.0.1, written as PEM files into a new temporary folder that
// is removed with the object. A client trusts the server by trusting caFile().

#include <memory>
#include <string>

class ZMTestCertificates {
 public:
  // Nothing when OpenSSL fails or the folder cannot be written.
  static std::unique_ptr<ZMTestCertificates> make();
  ~ZMTestCertificates();
  ZMTestCertificates(const ZMTestCertificates&) = delete;
  ZMTestCertificates& operator=(const ZMTestCertificates&) = delete;

  const std::string& folder() const { return folder_; }
  const std::string& caFile() const { return caFile_; }
  const std::string& certificateFile() const { return certificateFile_; }
  const std::string& privateKeyFile() const { return privateKeyFile_; }

 private:
  ZMTestCertificates() = default;

  std::string folder_;
  std::string caFile_;
  std::string certificateFile_;
  std::string privateKeyFile_;
};
