/*
 * Builds a two-level certificate chain with OpenSSL for a TLS test server: make() creates the
 * folder, two P-256 keys, a self-signed CA and a server certificate signed by it, then writes
 * three PEM files. makeCertificate() serves both certificates and calls addExtension() for each
 * extension. When make() gives up after creating the folder, the half-built object's destructor
 * removes it. The CA's private key is never written, so nothing more can be signed with it once
 * make() returns.
 */
#include "testing/ZMTestCertificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

constexpr long kValiditySeconds = 7L * 24 * 3600;

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context gives the extension code both certificates: "hash" is computed from the subject's
  // public key and "keyid" is read from the issuer, so the public key must be set before this
  // runs.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `commonName`, signed by the issuer (itself when there is none).
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                            const std::vector<std::pair<int, const char*>>& extensions) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  X509* x = certificate.get();
  std::int64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
  X509_set_version(x, 2);
  // Clearing the top bit keeps the serial from being negative: -1, all bits set, becomes
  // 9223372036854775807.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial & 0x7fffffffffffffff);
  // Starts an hour in the past, so that a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), kValiditySeconds);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  for (const auto& [nid, value] : extensions) {
    if (!addExtension(x, issuer ? issuer : x, nid, value)) return nullptr;
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  if (X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return certificate;
}

bool writeCertificate(const std::string& path, X509* certificate) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  if (!file) return false;
  const bool written = PEM_write_bio_X509(file, certificate) == 1;
  BIO_free(file);
  return written;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  if (!file) return false;
  // No cipher and no passphrase: the key is written unencrypted.
  const bool written = PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(file);
  return written;
}

}  // namespace

std::unique_ptr<ZMTestCertificates> ZMTestCertificates::make() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zm-certificates-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return nullptr;
  std::unique_ptr<ZMTestCertificates> made(new ZMTestCertificates());
  // Set before the first early return below, since the destructor finds the folder through it.
  made->folder_ = pattern;
  made->caFile_ = pattern + "/ca.pem";
  made->certificateFile_ = pattern + "/server.pem";
  made->privateKeyFile_ = pattern + "/server-key.pem";

  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return nullptr;
  Certificate ca = makeCertificate(caKey.get(), "Zumbril local test CA", nullptr, nullptr,
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                    {NID_subject_key_identifier, "hash"}});
  if (!ca) return nullptr;
  // The address needs its own IP entry, as it is not matched against DNS names.
  Certificate server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(),
                                       {{NID_basic_constraints, "critical,CA:FALSE"},
                                        {NID_key_usage, "critical,digitalSignature"},
                                        {NID_ext_key_usage, "serverAuth"},
                                        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                        {NID_authority_key_identifier, "keyid"}});
  if (!server) return nullptr;
  if (!writeCertificate(made->caFile_, ca.get()) || !writeCertificate(made->certificateFile_, server.get()) ||
      !writeKey(made->privateKeyFile_, serverKey.get())) {
    return nullptr;
  }
  return made;
}

ZMTestCertificates::~ZMTestCertificates() {
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}
