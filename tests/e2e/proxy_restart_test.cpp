// The real proxy while its block list changes again and again, as a
// controller that follows the web service may change it: the proxy port
// never refuses a connection and is never free for another program to bind,
// and every connection that opened after a change is answered on that
// change's list (or a later one), allowed sites included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/calls/client.h"
#include "platform/io_threads.h"
#include "tests/support/engine_client.h"
#include "tests/support/eventually.h"
#include "tests/support/http_requests.h"
#include "tests/support/process.h"
#include "tests/support/upstream_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::RawClient;
using Sites = std::vector<std::string>;

// List changes made while the clients run.
constexpr int kChanges = 200;

// The host that change `n` adds: change n blocks host(1) ... host(n), so
// every list from change n on blocks host(n), and no earlier one does.
std::string host(int n) { return "h" + std::to_string(n) + ".test"; }

class ListChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::freePort();
    proxy_ = std::make_unique<testsupport::Process>(VP_PROXY_BIN,
                                                    std::vector<std::string>{"-port", std::to_string(port_)});
    ASSERT_TRUE(eventually([&] { return RawClient(port_).connected(); })) << proxy_->err();
    ASSERT_TRUE(eventually([&] {
      auto dialled = control::Client::dial(clientIo_.first().get_executor(), "127.0.0.1:9090");
      if (dialled) control_ = *dialled;
      return bool(dialled);
    })) << proxy_->err();
    // The first change before any client starts: each then has a list in
    // force to ask about.
    ASSERT_TRUE(change());
  }

  void TearDown() override {
    if (proxy_) {
      EXPECT_TRUE(proxy_->running()) << proxy_->err();
    }
  }

  // The next change; true when the proxy answered it with true.
  bool change() {
    const int n = started_.load() + 1;
    Sites sites;
    for (int i = 1; i <= n; ++i) sites.push_back(host(i));
    started_.store(n);
    bool reply = false;
    platform::Error err = control_->call("VarnelProxy.BlockSites", sites, reply);
    done_.store(n);
    EXPECT_FALSE(err) << "change " << n << ": " << err.message();
    return !err && reply;
  }

  // kChanges changes, one after another, while `work` runs on `threads`
  // threads (each given its index) until the last change has its reply.
  // Paced, each change waits until a connection opened after the one before
  // has been answered on its list (see decidedOn()).
  template <class Work>
  void changeWhile(int threads, Work work, bool paced = false) {
    std::vector<std::jthread> running;
    for (int i = 0; i < threads; ++i) running.emplace_back([this, i, &work] { work(i); });
    for (int i = 0; i < kChanges; ++i) {
      if (paced) {
        const int listed = done_.load();
        EXPECT_TRUE(eventually([&] { return decided_.load() >= listed; }, 10s))
            << "no connection answered on the list of change " << listed;
      }
      if (!change()) break;
    }
    finished_.store(true);
  }

  // A connection opened after change `listed` was answered on its list.
  void decidedOn(int listed) {
    int seen = decided_.load();
    while (seen < listed && !decided_.compare_exchange_weak(seen, listed)) {
    }
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> proxy_;
  platform::IoThreads clientIo_{1};  // the control client's thread; outlives it
  std::shared_ptr<control::Client> control_;
  // Changes begun, and changes whose reply has arrived.
  std::atomic<int> started_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> finished_{false};
  std::atomic<int> decided_{0};
};

TEST_F(ListChanges, NoConnectionIsRefusedAndEachIsAnsweredOnTheListInForceWhenItOpened) {
  testsupport::UpstreamServer upstream([](const testsupport::RecordedRequest&) {
    testsupport::Reply reply;
    reply.body = "allowed";
    return reply;
  });
  const std::string allowedUrl = upstream.origin("allowed.test") + "/";

  std::mutex mutex;  // guards what follows
  int answered = 0, refused = 0, cutByAChange = 0;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lock(mutex);
    if (faults.size() < 20) faults.push_back(std::move(what));
  };

  // Four clients, each making one request per connection as fast as it can:
  // by turns for the newest listed host (blocked from then on) and for an
  // allowed site.
  changeWhile(4, [&](int index) {
    for (int round = 0; !finished_.load(); ++round) {
      const int listed = done_.load();  // the change whose list holds, at least, from now on
      RawClient client(port_);
      if (!client.connected()) {
        std::lock_guard lock(mutex);
        if (client.connectError() == boost::asio::error::connection_refused) {
          ++refused;
        } else {
          faults.push_back("connect: " + client.connectError().message());
        }
        continue;
      }
      const bool askBlocked = (round + index) % 2 == 0;
      const std::string url = askBlocked ? "http://" + host(listed) + "/" : allowedUrl;
      auto response = client.send(testsupport::proxyGet(url)) ? client.readResponse(false, 10s) : std::nullopt;
      if (!response) {
        // A change that began after the connection opened closes it; a
        // connection left open without a reply, or closed with no change
        // begun, is a fault.
        if (!client.closedByPeer()) {
          fault(url + ": no reply in 10 s");
        } else if (started_.load() > listed) {
          std::lock_guard lock(mutex);
          ++cutByAChange;
        } else {
          fault(url + ": closed with no change begun since change " + std::to_string(listed));
        }
        continue;
      }
      const unsigned want = askBlocked ? 403 : 200;
      if (response->result_int() != want) {
        fault(url + " answered " + std::to_string(response->result_int()) + " after change " +
              std::to_string(listed) + " (wanted " + std::to_string(want) + ")");
      } else if (askBlocked) {
        decidedOn(listed);
      }
      std::lock_guard lock(mutex);
      ++answered;
    }
  }, true);

  EXPECT_EQ(done_.load(), kChanges + 1);
  EXPECT_EQ(refused, 0) << "of " << answered + refused + cutByAChange << " connections";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  std::cout << answered << " connections answered, " << cutByAChange << " cut by a change, " << refused
            << " refused\n";
}

// One way another program may try to take the port: an address, and a
// socket option that asks to share it.
struct Thief {
  const char* address;
  int option;  // 0: none
  const char* name;
};

// Whether a socket set up as `thief` says binds the proxy's port.
bool binds(const Thief& thief, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int on = 1;
  if (thief.option != 0) ::setsockopt(fd, SOL_SOCKET, thief.option, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, thief.address, &address.sin_addr);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_F(ListChanges, NoOtherProgramBindsTheProxyPort) {
  const Thief thieves[] = {
      {"0.0.0.0", 0, "all interfaces"},
      {"0.0.0.0", SO_REUSEADDR, "all interfaces, SO_REUSEADDR"},
      {"0.0.0.0", SO_REUSEPORT, "all interfaces, SO_REUSEPORT"},
      {"127.0.0.1", 0, "loopback"},
      {"127.0.0.1", SO_REUSEADDR, "loopback, SO_REUSEADDR"},
      {"127.0.0.1", SO_REUSEPORT, "loopback, SO_REUSEPORT"},
  };
  std::atomic<int> attempts{0};
  std::mutex mutex;
  std::vector<std::string> bound;
  // Connections come and go meanwhile, so that each change has some to
  // close (and leaves some in TIME_WAIT on the port).
  changeWhile(3, [&](int index) {
    if (index == 2) {
      while (!finished_.load()) {
        RawClient client(port_);
        if (client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) client.readResponse(false, 2s);
      }
      return;
    }
    for (std::size_t i = index; !finished_.load(); i += 2) {
      const Thief& thief = thieves[i % std::size(thieves)];
      attempts.fetch_add(1);
      if (binds(thief, port_)) {
        std::lock_guard lock(mutex);
        bound.push_back(thief.name);
      }
    }
  });

  EXPECT_EQ(done_.load(), kChanges + 1);
  EXPECT_TRUE(bound.empty()) << bound.size() << " of " << attempts.load() << " binds succeeded, the first with "
                             << bound.front();
  EXPECT_GT(attempts.load(), kChanges);
}

}  // namespace
