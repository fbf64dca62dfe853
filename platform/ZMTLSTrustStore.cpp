#include "platform/ZMTLSTrustStore.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace {

// Adds each certificate of a PEM file; the error, or empty.
std::string addCertificates(X509_STORE* store, const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (!file) return "cannot read the CA file " + path;
  std::size_t added = 0;
  bool failedBool = false;
  while (X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
    failedBool = failedBool || X509_STORE_add_cert(store, certificate) != 1;
    X509_free(certificate);
    ++added;
  }
  BIO_free(file);
  ERR_clear_error();  // the end of the file reads as an error
  if (added == 0) return "no certificate in the CA file " + path;
  if (failedBool) return "the certificates of the CA file " + path + " could not be trusted";
  return {};
}

}  // namespace

ZMTLSTrustStore::Sources ZMTLSTrustStore::systemSources(std::string additionalFile) {
  Sources sources;
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if (version && version->cainfo) sources.systemFile = version->cainfo;
  sources.additionalFile = std::move(additionalFile);
  return sources;
}

ZMTLSTrustStore::ZMTLSTrustStore(const Sources& sources) {
  X509_STORE* store = X509_STORE_new();
  if (!store) {
    error_ = "no memory for the trusted certificates";
    return;
  }
  if (!sources.systemDirectory.empty()) {
    if (X509_STORE_load_path(store, sources.systemDirectory.c_str()) != 1) {
      error_ = "cannot read the CA directory " + sources.systemDirectory;
    }
  } else if (!sources.systemFile.empty()) {
    if (X509_STORE_load_file(store, sources.systemFile.c_str()) != 1) {
      error_ = "cannot read the CA file " + sources.systemFile;
    }
  }
  if (error_.empty() && !sources.additionalFile.empty()) error_ = addCertificates(store, sources.additionalFile);
  ERR_clear_error();
  if (!error_.empty()) {
    X509_STORE_free(store);
    return;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  store_ = store;
}

ZMTLSTrustStore::~ZMTLSTrustStore() { X509_STORE_free(store_); }

bool ZMTLSTrustStore::trustIn(SSL_CTX* context) const {
  if (!store_) return false;
  SSL_CTX_set1_cert_store(context, store_);
  return true;
}
