#include "platform/ZMTLSTrustStore.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>

namespace {

// Adds each certificate of a PEM file; the error, or empty. With a directory to look in, the
// directory's certificates of the same name are read into the store first: the store looks in the
// directory only for a name it holds nothing of.
std::string addCertificates(X509_STORE* store, bool directoryBool, const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (!file) return "cannot read the CA file " + path;
  X509_STORE_CTX* lookup = directoryBool ? X509_STORE_CTX_new() : nullptr;
  if (lookup && X509_STORE_CTX_init(lookup, store, nullptr, nullptr) != 1) {
    X509_STORE_CTX_free(lookup);
    lookup = nullptr;
  }
  std::size_t added = 0;
  bool failedBool = directoryBool && !lookup;
  while (X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
    if (lookup) {
      // The object found holds a reference of its own.
      X509_OBJECT_free(X509_STORE_CTX_get_obj_by_subject(lookup, X509_LU_X509, X509_get_subject_name(certificate)));
    }
    failedBool = failedBool || X509_STORE_add_cert(store, certificate) != 1;
    X509_free(certificate);
    ++added;
  }
  X509_STORE_CTX_free(lookup);
  BIO_free(file);
  ERR_clear_error();  // the end of the file reads as an error
  if (added == 0) return "no certificate in the CA file " + path;
  if (failedBool) return "the certificates of the CA file " + path + " could not be trusted";
  return {};
}

// Whether a directory holds certificates named by the hash of their subject ("5ad8a5d6.0"), as
// a verification looks them up: a directory without them would trust nothing.
bool holdsHashedCertificates(const char* path) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const std::size_t dot = name.find('.');
    const bool hashedBool = dot == 8 && dot + 1 < name.size() && name.find_first_not_of("0123456789abcdef") == dot &&
                            name.find_first_not_of("0123456789", dot + 1) == std::string::npos;
    if (hashedBool) return true;
  }
  return false;
}

}  // namespace

ZMTLSTrustStore::Sources ZMTLSTrustStore::systemSources(std::string additionalFile) {
  Sources sources;
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if (version && version->cainfo) sources.systemFile = version->cainfo;
  // The directory holds the bundle's certificates, each in a file of its own named by the hash of
  // its subject: read from there, a verification reads only those it needs, where the bundle is
  // read whole (some 13 ms) before the first.
  if (version && version->capath && holdsHashedCertificates(version->capath)) {
    sources.systemDirectory = version->capath;
  }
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
    X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (!directory || X509_LOOKUP_add_dir(directory, sources.systemDirectory.c_str(), X509_FILETYPE_PEM) != 1) {
      error_ = "cannot read the CA directory " + sources.systemDirectory;
    }
  } else if (!sources.systemFile.empty()) {
    if (X509_STORE_load_file(store, sources.systemFile.c_str()) != 1) {
      error_ = "cannot read the CA file " + sources.systemFile;
    }
  }
  if (error_.empty() && !sources.additionalFile.empty()) {
    error_ = addCertificates(store, !sources.systemDirectory.empty(), sources.additionalFile);
  }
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
