// The outgoing client over TLS: server name indication, certificate and
// host-name checks against the trust store that SSL_CERT_FILE names, reuse of
// TLS connections, and the handshake time limit.
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/client_stream.h"
#include "http/tests/client_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/test_ca.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initializers name only what a case needs

namespace http::testing {
namespace {

using ::testing::HasSubstr;
using testsupport::Reply;
using testsupport::TestCa;
using testsupport::UpstreamServer;

// One CA is trusted for the whole suite and signs the servers that clients should accept. Cases
// that need another issuer make a `TestCa` of their own.
class TlsClientTest : public ClientFixture {
 protected:
  // Has to come before a case calls `makeClient`, whose clients are expected to accept this CA.
  static void SetUpTestSuite() { trusted().trustInProcess(); }
  static TestCa& trusted() {
    static TestCa ca;
    return ca;
  }
};

TEST_F(TlsClientTest, VerifiesAndReusesTlsConnections) {
  // The gzipped body is compared as plain text below, so decompression over TLS is covered as
  // well.
  UpstreamServer server([](const auto& r) { return Reply{.body = "secure " + r.target, .gzip = true}; },
                        {.tls = &trusted()});
  auto client = makeClient();
  // Both names lead to the same server and port. The order matters below: `seen[0]` and `seen[1]`
  // are for `localhost`, `seen[2]` and `seen[3]` for the address.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    for (int i = 0; i < 2; ++i) {
      auto got = exchange(*client, get(server.origin(host) + "/" + std::to_string(i)));
      ASSERT_FALSE(got.error) << host << ": " << got.error.message();
      EXPECT_EQ(got.body, "secure /" + std::to_string(i));
    }
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].serverName, "localhost");
  EXPECT_EQ(seen[2].serverName, "") << "no server name is sent for an IP address";
  EXPECT_EQ(seen[0].headers["Host"], "localhost:" + std::to_string(server.port()));
  // Four requests over two connections: a connection made for one host name isn't used for the
  // other, even though the server is the same.
  EXPECT_EQ(server.connections(), 2u) << "one TLS connection per host, each reused";
}

TEST_F(TlsClientTest, RefusesCertificatesItCannotVerify) {
  // This CA is never made trusted, so certificates it signs fail on their issuer.
  TestCa stranger;
  UpstreamServer unknownIssuer([](const auto&) { return Reply{}; }, {.tls = &stranger});
  // Signed by the trusted CA, so the issuer passes and only the name check can fail.
  UpstreamServer wrongName([](const auto&) { return Reply{}; }, {.tls = &trusted(), .certName = "other.test"});
  auto client = makeClient();

  auto got = exchange(*client, get(unknownIssuer.origin("localhost") + "/"));
  EXPECT_THAT(got.error.message(), HasSubstr("tls: certificate of localhost not accepted: "));
  EXPECT_THAT(got.error.message(), HasSubstr("issuer"));

  got = exchange(*client, get(wrongName.origin("localhost") + "/"));
  EXPECT_THAT(got.error.message(), HasSubstr("tls: certificate of localhost not accepted: hostname mismatch"));
  // The same certificate, reached by address: the client has to compare it as an IP address, and
  // the reason reads differently.
  got = exchange(*client, get(wrongName.origin("127.0.0.1") + "/"));
  EXPECT_THAT(got.error.message(), HasSubstr("tls: certificate of 127.0.0.1 not accepted: IP address mismatch"));

  // The refusal must come before the request is sent, so neither server may have seen one.
  EXPECT_TRUE(unknownIssuer.requests().empty());
  EXPECT_TRUE(wrongName.requests().empty());
}

TEST_F(TlsClientTest, GivesUpOnASilentHandshake) {
  // Accepts (the kernel does) but never answers the client's hello.
  asio::ip::tcp::acceptor silent(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = std::to_string(silent.local_endpoint().port());
  // A short limit keeps the case quick, and the same 200ms must appear in the error text.
  auto client = makeClient({.tlsHandshakeTimeout = std::chrono::milliseconds(200)});
  auto got = exchange(*client, get("https://localhost:" + port + "/"));
  EXPECT_EQ(got.error.message(), "tls handshake with localhost: timed out after 200ms");
}

TEST_F(TlsClientTest, ClientsTrustTheCertFileBesideTheSystemRoots) {
  // A fresh CA, so finding it in the store shows that the context read SSL_CERT_FILE as it is set
  // here.
  TestCa ca;
  testsupport::setEnv("SSL_CERT_FILE", ca.caFile());
  auto context = detail::makeClientTlsContext();
  // Placed before the first ASSERT, which could leave the case early with the variable still
  // naming this CA's file.
  trusted().trustInProcess();  // what the other cases of this program rely on

  // A memory BIO reads the bytes in place without copying, so they must stay put until the
  // certificate is parsed.
  BIO* pem = BIO_new_mem_buf(ca.caPem().data(), static_cast<int>(ca.caPem().size()));
  // The parsed certificate is independent of the BIO and owned here, until `X509_free` below.
  X509* caCert = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  BIO_free(pem);
  ASSERT_NE(caCert, nullptr);
  // The store and its object list are borrowed from `context`: they aren't freed here and are
  // valid only while it lives.
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  auto* objects = X509_STORE_get0_objects(store);
  bool found = false;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // A store may also hold revocation lists, for which the certificate pointer is null.
    // `X509_cmp` compares contents, as the store's copy is a different object.
    if (cert != nullptr && X509_cmp(cert, caCert) == 0) found = true;
  }
  X509_free(caCert);
  EXPECT_TRUE(found) << "the certificate that SSL_CERT_FILE names is not trusted";
#ifdef _WIN32
  // The certificate from the file accounts for one entry, so system roots must bring the count
  // above 1.
  EXPECT_GT(sk_X509_OBJECT_num(objects), 1) << "the system roots are missing";
#endif
}

}  // namespace
}  // namespace http::testing
