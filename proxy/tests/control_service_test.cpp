// The control service's ownership of its tasks: it serves calls once it
// listens, and stopping it ends its listener and its connections and waits
// for their tasks, so that nothing of it outlives its owner.
#include "proxy/control_service.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "control/calls/client.h"
#include "control/errors.h"
#include "platform/io_threads.h"
#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"
#include "proxy/serving.h"

namespace proxy {
namespace {

using Sites = std::vector<std::string>;

std::string address(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

TEST(ControlServiceThread, ServesUntilStoppedThenRefusesAndClosesItsConnections) {
  BlockRules rules;
  auto page = blockpage::Blockpage::load().value();
  VarnelProxy vp(rules, *page);
  platform::IoThreads io(2), clientIo(1);
  std::shared_ptr<control::Client> client;
  unsigned short port = 0;
  {
    ControlService service(vp, io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    port = service.port();
    auto dialled = control::Client::dial(clientIo.first().get_executor(), address(port),
                                         {.callTimeout = std::chrono::seconds(30)});
    ASSERT_TRUE(dialled) << dialled.error().message();
    client = *dialled;
    bool reply = false;
    EXPECT_EQ(client->call("VarnelProxy.Nope", Sites{}, reply).message(), "rpc: can't find method VarnelProxy.Nope");

    service.stop();
    service.stop();  // a second stop finds the thread ended
    EXPECT_FALSE(control::Client::dial(clientIo.first().get_executor(), address(port)));
  }
  // Destroyed: the connection it served is closed, so a call fails with the
  // connection's end rather than waiting for its deadline.
  bool reply = false;
  platform::Error e = client->call("VarnelProxy.Nope", Sites{}, reply);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.is(control::kTimeout)) << e.message();
}

}  // namespace
}  // namespace proxy
