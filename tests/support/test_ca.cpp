// Run-time test CA built with the OpenSSL API (P-256 keys, SHA-256 signatures).
#include "tests/support/test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "tests/support/environment.h"

namespace testsupport {

namespace {

// Turns a failed step into an exception; "write" gives the message "test CA: write failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own buffer, so the bytes are copied before BIO_free
  // releases it.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string toPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are passed, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject must be in the context because the values "hash" and "keyid" are
  // computed from those certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller must free; a null issuer makes it self-issued.
// Extensions have to be added before X509_sign, because the signature covers them.
X509* makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so its DER form needs no leading zero byte
  // to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour in the past tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  return cert;
}

}  // namespace

TestCa::TestCa() {
  caKey_ = EVP_EC_gen("P-256");
  leafKey_ = EVP_EC_gen("P-256");
  check(caKey_ != nullptr && leafKey_ != nullptr, "key generation");
  caCert_ = makeCert("Blocker Test CA", caKey_, nullptr);
  addExtension(caCert_, caCert_, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(caCert_, caCert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present before leafFor() runs: its "keyid" extension copies this identifier from the
  // CA certificate.
  addExtension(caCert_, caCert_, NID_subject_key_identifier, "hash");
  check(X509_sign(caCert_, caKey_, EVP_sha256()) > 0, "CA signature");
  caPem_ = toPem(caCert_);

  // A name of 64 random bits in the system's temporary folder, which both
  // this process and the programs it starts can read.
  unsigned char random[8];
  check(RAND_bytes(random, sizeof random) == 1, "random name");
  std::string name = "vp-test-ca-";
  // Each byte becomes two hex digits, high half first: 0x3f gives "3f", so 8 bytes give 16 digits.
  for (unsigned char byte : random) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 15];
  }
  caFile_ = (std::filesystem::temp_directory_path() / (name + ".pem")).string();
  std::FILE* file = std::fopen(caFile_.c_str(), "wb");
  check(file != nullptr, "temp file");
  bool written = std::fwrite(caPem_.data(), 1, caPem_.size(), file) == caPem_.size();
  // fclose comes first in the condition so that the file is closed even after a short write, and a
  // failed final flush is caught too.
  check(std::fclose(file) == 0 && written, "write");
}

TestCa::~TestCa() {
  std::remove(caFile_.c_str());
  // Only the certificates are freed per leaf: every leaf->key is the same leafKey_, released once
  // below.
  for (auto& [name, leaf] : leaves_) X509_free(leaf->cert);
  X509_free(caCert_);
  EVP_PKEY_free(caKey_);
  EVP_PKEY_free(leafKey_);
}

const TestCa::Leaf& TestCa::leafFor(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // The lock is held until the certificate is complete, so two threads asking for one name share a
  // single leaf. The map holds pointers, so returned references stay valid as it grows, until the
  // TestCa is destroyed.
  auto& slot = leaves_[name];
  if (slot) return *slot;
  X509* cert = makeCert(name, leafKey_, caCert_);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  std::string san = ec ? "DNS:" + name : "IP:" + name;
  if (name == "127.0.0.1") san += ",DNS:localhost";
  addExtension(cert, caCert_, NID_subject_alt_name, san);
  addExtension(cert, caCert_, NID_basic_constraints, "CA:FALSE");
  addExtension(cert, caCert_, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert, caCert_, NID_ext_key_usage, "serverAuth");
  addExtension(cert, caCert_, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, caKey_, EVP_sha256()) > 0, "leaf signature");
  slot = std::make_unique<Leaf>();
  slot->cert = cert;
  slot->key = leafKey_;
  slot->certPem = toPem(cert);
  slot->keyPem = toPem(leafKey_);
  return *slot;
}

void TestCa::trustInProcess() const { setEnv("SSL_CERT_FILE", caFile_); }

}  // namespace testsupport
