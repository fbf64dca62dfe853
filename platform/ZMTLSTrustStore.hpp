#pragma once
// What a transport's TLS connections verify their peers against: the system's CA certificates
// and, when set, those of one more CA file, in one certificate store made once and shared by every
// connection (each new TLS context takes a reference to it), so that no connection reads a CA file
// of its own.
//
// The store is set up as libcurl sets up its own: a chain may end at any certificate it holds (a
// trusted intermediate one too), and its certificates are tried first when a chain is built.

#include <string>

struct ssl_ctx_st;
struct x509_store_st;

class ZMTLSTrustStore {
 public:
  struct Sources {
    // A PEM bundle read whole as the store is made; empty: none.
    std::string systemFile;
    // A hashed directory of PEM files, each read when a verification first needs it; empty: none.
    std::string systemDirectory;
    // A PEM file whose certificates are trusted besides; empty: none. One that cannot be read, or
    // holds no certificate, is an error.
    std::string additionalFile;
  };

  // The system's CA directory, as libcurl was built to read it, or its CA bundle file when there is
  // no such directory, and the additional file.
  static Sources systemSources(std::string additionalFile);

  explicit ZMTLSTrustStore(const Sources& sources);
  ~ZMTLSTrustStore();
  ZMTLSTrustStore(const ZMTLSTrustStore&) = delete;
  ZMTLSTrustStore& operator=(const ZMTLSTrustStore&) = delete;

  // Empty when the store was made; otherwise why not (and no context can be given it).
  const std::string& error() const { return error_; }
  // Makes a new TLS context verify against the store, which it holds a reference to; false on an
  // error.
  bool trustIn(ssl_ctx_st* context) const;

 private:
  x509_store_st* store_ = nullptr;
  std::string error_;
};
