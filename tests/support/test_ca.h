// A certificate authority made at run time for tests: its key and
// self-signed certificate, leaf certificates for host names or IP addresses
// signed by it, and its certificate as a PEM file that clients can be told to
// trust through SSL_CERT_FILE.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testsupport {

class TestCa {
 public:
  TestCa();
  ~TestCa();  // removes the PEM file
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // Path of a PEM file holding the CA certificate.
  const std::string& caFile() const { return caFile_; }
  const std::string& caPem() const { return caPem_; }

  struct Leaf {
    X509* cert = nullptr;     // owned by the TestCa
    EVP_PKEY* key = nullptr;  // owned by the TestCa
    std::string certPem, keyPem;
  };
  // A server certificate for `name` (a host name or an IP address; the one
  // for 127.0.0.1 also names localhost), made on first request and kept.
  const Leaf& leafFor(const std::string& name) const;

  // Makes clients made afterwards in this process trust the CA: OpenSSL's
  // default verify paths read SSL_CERT_FILE when a client context loads them.
  void trustInProcess() const;

 private:
  EVP_PKEY* caKey_ = nullptr;
  X509* caCert_ = nullptr;
  EVP_PKEY* leafKey_ = nullptr;
  std::string caPem_;
  std::string caFile_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::unique_ptr<Leaf>> leaves_;
};

}  // namespace testsupport
