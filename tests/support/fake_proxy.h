// An upstream HTTP proxy for tests, on 127.0.0.1 (port 0): forwards
// absolute-form requests (recording them) and opens CONNECT tunnels
// (recording their targets), either to the real target or — to reach
// "real" host names that only exist in the test — to a local TLS server with
// a certificate for the requested host from a TestCa, whose handler the test
// supplies. It can refuse CONNECT with another status, and can itself be
// spoken to over TLS (an https proxy).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/upstream_server.h"

namespace testsupport {

class TestCa;

class FakeProxy {
 public:
  struct Options {
    unsigned connectStatus = 200;          // any other status refuses tunnels
    const TestCa* tunnelCa = nullptr;      // set: tunnels go to the local TLS server
    UpstreamServer::Handler tunnelHandler;  // its replies
    const TestCa* proxyTls = nullptr;      // set: clients talk TLS to the proxy itself
    // Set: every target is dialled at this address (its port kept), so that
    // tests can name hosts that do not resolve outside the test network.
    std::string dialHost;
  };

  FakeProxy() : FakeProxy(Options()) {}
  explicit FakeProxy(Options options);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:port" ("https://..." when the proxy speaks TLS).
  std::string url() const;

  // Absolute-form requests, target as sent; `connection` tells which client
  // connection carried each.
  std::vector<RecordedRequest> forwarded() const;
  std::vector<std::string> connectTargets() const;

  // The local TLS server of tunnels (null unless tunnelCa was given).
  UpstreamServer* tunnelServer();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
