// Fuzz target: arbitrary bytes as the requests of one control connection,
// served by a server with the three method shapes of the proxy's service.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "control/bytes/transport.h"
#include "control/calls/server.h"

namespace {

control::Server& server() {
  static control::Server* s = [] {
    auto* srv = new control::Server();
    control::Service service("VarnelProxy");
    auto sites = [](const std::vector<std::string>& list, bool& reply) {
      reply = !list.empty();
      return platform::Error();
    };
    service.addMethod<std::vector<std::string>, bool>("BlockSites", sites)
        .addMethod<std::vector<std::string>, bool>("ResetProxy", sites)
        .addMethod<std::map<std::string, std::string>, bool>(
            "UpdateProperties", [](const std::map<std::string, std::string>& p, bool& reply) {
              reply = true;
              return p.contains("fail") ? platform::Error("refused") : platform::Error();
            });
    srv->registerService(std::move(service));
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [serverEnd, peer] = control::makePipe();
  peer->write({data, size});
  // The peer hangs up after its requests: the server reads them all, then the
  // end of the stream; its replies have nowhere to go and are dropped.
  peer->close();
  server().serveConnection(*serverEnd);
  return 0;
}
