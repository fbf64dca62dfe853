// The trust store a transport's connections share: what it trusts from each source, the errors
// its sources give, and that it is read once and handed to every TLS context.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/ZMTLSTrustStore.hpp"
#include "testing/ZMTemporaryDirectory.hpp"
#include "testing/ZMTestCertificates.hpp"

namespace {

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

Context contextTrusting(const ZMTLSTrustStore& trust) {
  Context context(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(trust.trustIn(context.get()));
  return context;
}

// Whether a context's store verifies the server certificate of a set of test certificates.
bool verifies(SSL_CTX* context, const ZMTestCertificates& certificates) {
  BIO* file = BIO_new_file(certificates.certificateFile().c_str(), "r");
  X509* certificate = file ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(file);
  if (!certificate) {
    ADD_FAILURE() << "no certificate in " << certificates.certificateFile();
    return false;
  }
  X509_STORE_CTX* verification = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verification, SSL_CTX_get_cert_store(context), certificate, nullptr);
  const bool verified = X509_verify_cert(verification) == 1;
  X509_STORE_CTX_free(verification);
  X509_free(certificate);
  return verified;
}

class TLSTrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = ZMTestCertificates::make();
    additional_ = ZMTestCertificates::make();
    ASSERT_TRUE(system_ && additional_);
  }
  std::unique_ptr<ZMTestCertificates> system_;
  std::unique_ptr<ZMTestCertificates> additional_;
  ZMTemporaryDirectory folder_;
};

// A hashed CA directory holding one CA certificate, in a file named by its subject's hash.
std::string hashedDirectory(const ZMTemporaryDirectory& folder, const std::string& caFile) {
  BIO* file = BIO_new_file(caFile.c_str(), "r");
  X509* certificate = file ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(file);
  if (!certificate) return {};
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
  X509_free(certificate);
  const std::string directory = folder.file("certs");
  std::filesystem::create_directory(directory);
  std::filesystem::copy_file(caFile, directory + "/" + name);
  return directory;
}

TEST_F(TLSTrustStore, TrustsWhatItsSourcesHoldOrSaysWhyItCannot) {
  const std::string empty = folder_.file("empty.pem");
  std::ofstream(empty).put('\n');
  const std::string directory = hashedDirectory(folder_, system_->caFile());
  ASSERT_FALSE(directory.empty());
  struct Case {
    const char* name;
    ZMTLSTrustStore::Sources sources;
    std::string error;
    bool systemTrusted;
    bool additionalTrusted;
  };
  const Case cases[] = {
      {"system file", {system_->caFile(), "", ""}, "", true, false},
      {"system file and additional file", {system_->caFile(), "", additional_->caFile()}, "", true, true},
      {"additional file alone", {"", "", additional_->caFile()}, "", false, true},
      {"system directory", {"", directory, ""}, "", true, false},
      {"system directory before the system file", {additional_->caFile(), directory, ""}, "", true, false},
      // The two CAs have the same name: the additional one must not hide the directory's.
      {"system directory and additional file", {"", directory, additional_->caFile()}, "", true, true},
      {"nothing", {}, "", false, false},
      {"system file unreadable",
       {"/nonexistent/bundle.pem", "", ""},
       "cannot read the CA file /nonexistent/bundle.pem", false, false},
      {"additional file unreadable",
       {system_->caFile(), "", "/nonexistent/ca.pem"},
       "cannot read the CA file /nonexistent/ca.pem", false, false},
      {"additional file without a certificate",
       {system_->caFile(), "", empty},
       "no certificate in the CA file " + empty, false, false},
      {"a key is no certificate",
       {"", "", additional_->privateKeyFile()},
       "no certificate in the CA file " + additional_->privateKeyFile(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZMTLSTrustStore trust(c.sources);
    EXPECT_EQ(trust.error(), c.error);
    Context context(SSL_CTX_new(TLS_client_method()));
    ASSERT_EQ(trust.trustIn(context.get()), c.error.empty());
    if (!c.error.empty()) continue;
    EXPECT_EQ(verifies(context.get(), *system_), c.systemTrusted);
    EXPECT_EQ(verifies(context.get(), *additional_), c.additionalTrusted);
  }
}

// The files are read as the store is made, never again: every context holds the one store.
TEST_F(TLSTrustStore, IsReadOnceAndSharedByEveryContext) {
  const std::string systemFile = folder_.file("system.pem");
  const std::string additionalFile = folder_.file("additional.pem");
  std::filesystem::copy_file(system_->caFile(), systemFile);
  std::filesystem::copy_file(additional_->caFile(), additionalFile);
  const ZMTLSTrustStore trust({systemFile, "", additionalFile});
  ASSERT_EQ(trust.error(), "");
  const Context first = contextTrusting(trust);
  std::filesystem::remove(systemFile);
  std::filesystem::remove(additionalFile);
  const Context second = contextTrusting(trust);
  EXPECT_EQ(SSL_CTX_get_cert_store(first.get()), SSL_CTX_get_cert_store(second.get()));
  for (SSL_CTX* context : {first.get(), second.get()}) {
    EXPECT_TRUE(verifies(context, *system_));
    EXPECT_TRUE(verifies(context, *additional_));
  }
}

// As libcurl sets up its own store: a chain may end at any certificate the store holds, not only
// at a root.
TEST_F(TLSTrustStore, AChainMayEndAtAnyCertificateItHolds) {
  const ZMTLSTrustStore trust({system_->certificateFile(), "", ""});
  ASSERT_EQ(trust.error(), "");
  const Context context = contextTrusting(trust);
  EXPECT_TRUE(verifies(context.get(), *system_));
}

}  // namespace
