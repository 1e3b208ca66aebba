// Fuzz target: arbitrary bytes as what a client sends to the proxy port and
// what upstreams answer, through the real server loop and proxy engine
// (request heads and bodies, pipelining, CONNECT tunnels, hook replies,
// forwarded replies with their framing and gzip).
//
// The streams are local socket pairs, in memory and never on a network: the
// server, the engine and its outgoing client run their own socket code
// unchanged, and every connection the engine opens (to a server or to an
// upstream proxy, for a request or a tunnel) gets the other end of a fresh
// pair through the engine's dial option, so no name is ever looked up.
//
// Input: one byte of settings, then what the client sends; after each
// separator ("\n--8<--\n") what the next upstream connection sends, in the
// order the engine opens them (a connection beyond the last part sends
// nothing). An upstream's part may hold several replies, each after a
// "\n--8<-- next\n": the first goes out at once, each further one once the
// upstream has seen one more request end (an empty line), so that a kept
// connection carries one exchange after the other. Settings: bit 0, plain
// requests go through an upstream proxy; bit 1, tunnels do; bits 2-3 and
// 4-5, the size of the pieces the client and the upstreams send in (each
// piece is read before the next goes); bit 6, the client ends its sending side
// once it has said all; bit 7, upstreams do. Every peer reads and drops all
// it is sent.
//
// Once nothing is left to happen, every peer closes. A connection task that
// then still waits (which only a timer could end), or one that an exception
// ended, is a finding. With PROXY_PORT_FUZZ_SHOW set in the environment, what
// the client received is printed (to see what a seed does).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/proxy_engine.h"
#include "http/server.h"
#include "platform/log.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSeparator = "\n--8<--\n";
constexpr std::string_view kNextReply = "\n--8<-- next\n";
// The piece sizes two bits of the settings pick; 0 sends all at once.
constexpr std::size_t kPieces[] = {0, 1, 7, 300};

// Both ends of a local stream pair, the first as a TCP socket as the server
// and the client code hold their connections.
std::pair<tcp::socket, tcp::socket> socketPair(asio::io_context& ioc) {
  asio::local::stream_protocol::socket a(ioc), b(ioc);
  asio::local::connect_pair(a, b);
  tcp::socket ours(ioc), theirs(ioc);
  ours.assign(tcp::v4(), a.release());
  theirs.assign(tcp::v4(), b.release());
  return {std::move(ours), std::move(theirs)};
}

// Sends `bytes` in pieces, each one read by the other side before the next
// goes.
asio::awaitable<bool> sendPieces(tcp::socket& s, std::string_view bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    auto [ec, written] = co_await asio::async_write(s, asio::buffer(bytes.data() + at, n), useTuple);
    if (ec) co_return false;
    at += n;
    co_await asio::post(s.get_executor(), asio::use_awaitable);
  }
  co_return true;
}

void endSending(tcp::socket& s) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// The client: sends its bytes, ends its sending side when told to, and reads
// (into `received`, when given) until the other side ends.
asio::awaitable<void> drain(tcp::socket& s, std::string* received) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), useTuple);
    if (ec) co_return;
    if (received != nullptr) received->append(buf, n);
  }
}

asio::awaitable<void> sendAll(tcp::socket& s, std::string_view bytes, std::size_t piece, bool end) {
  if (co_await sendPieces(s, bytes, piece) && end) endSending(s);
}

asio::awaitable<void> client(std::shared_ptr<tcp::socket> s, std::string_view bytes, std::size_t piece, bool end,
                             std::string* received) {
  using namespace asio::experimental::awaitable_operators;
  co_await (sendAll(*s, bytes, piece, end) && drain(*s, received));
}

// An upstream: its first reply at once, each further one once one more
// request has ended; its sending side ended after the last when told to.
asio::awaitable<void> upstream(std::shared_ptr<tcp::socket> s, std::vector<std::string_view> replies,
                               std::size_t piece, bool end) {
  std::size_t sent = 0, requestsEnded = 0;
  std::string seen;  // the last bytes read, to find an empty line across reads
  char buf[4096];
  if (replies.empty() && end) endSending(*s);
  for (;;) {
    while (sent < replies.size() && (sent == 0 || sent < requestsEnded)) {
      if (!co_await sendPieces(*s, replies[sent++], piece)) co_return;
      if (sent == replies.size() && end) endSending(*s);
    }
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), useTuple);
    if (ec) co_return;
    seen.append(buf, n);
    for (auto at = seen.find("\r\n\r\n"); at != std::string::npos; at = seen.find("\r\n\r\n")) {
      ++requestsEnded;
      seen.erase(0, at + 4);
    }
    if (seen.size() > 3) seen.erase(0, seen.size() - 3);
  }
}

std::vector<std::string_view> repliesOf(std::string_view part) {
  std::vector<std::string_view> replies;
  if (part.empty()) return replies;
  for (auto at = part.find(kNextReply);; at = part.find(kNextReply)) {
    replies.push_back(part.substr(0, at));
    if (at == std::string_view::npos) break;
    part.remove_prefix(at + kNextReply.size());
  }
  return replies;
}

// Hands the server its one connection, then fails, which ends serving.
class OneConnection final : public http::Listener {
 public:
  OneConnection(asio::io_context& ioc, tcp::socket socket) : ioc_(ioc), socket_(std::move(socket)) {}
  asio::awaitable<platform::Result<std::shared_ptr<http::ServerConn>>> accept() override {
    if (!socket_) co_return platform::fromCode(asio::error::bad_descriptor);
    auto conn = std::make_shared<http::ServerConn>(std::move(*socket_));
    socket_.reset();
    co_return conn;
  }
  void close() override {}
  tcp::endpoint addr() const override { return {}; }
  asio::any_io_executor executor() override { return ioc_.get_executor(); }
  void burstEnded() override {}

 private:
  asio::io_context& ioc_;
  std::optional<tcp::socket> socket_;
};

struct Input {
  unsigned settings = 0;
  std::string_view client;
  std::vector<std::string_view> upstreams;
};

Input split(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (size == 0) return in;
  in.settings = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto at = rest.find(kSeparator);
  in.client = rest.substr(0, at);
  while (at != std::string_view::npos) {
    rest.remove_prefix(at + kSeparator.size());
    at = rest.find(kSeparator);
    in.upstreams.push_back(rest.substr(0, at));
  }
  return in;
}

std::ostringstream& logSink() {
  static std::ostringstream* sink = [] {
    auto* s = new std::ostringstream;
    platform::setLogStream(s);
    return s;
  }();
  return *sink;
}

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "proxy_port_fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every TLS client context would load the system's trusted roots, a good
  // part of a second each under the sanitizers; what a fuzzed upstream sends
  // is never a certificate worth checking, so there are none to load.
  setenv("SSL_CERT_FILE", "/nonexistent/varnel-fuzz-roots.pem", 1);
  setenv("SSL_CERT_DIR", "/nonexistent/varnel-fuzz-roots", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& log = logSink();
  log.str({});
  Input in = split(data, size);
  std::size_t clientPiece = kPieces[(in.settings >> 2) & 3];
  std::size_t upstreamPiece = kPieces[(in.settings >> 4) & 3];
  bool clientEnds = (in.settings & 0x40) != 0;
  bool upstreamsEnd = (in.settings & 0x80) != 0;

  static const bool show = std::getenv("PROXY_PORT_FUZZ_SHOW") != nullptr;
  std::string received;
  asio::io_context ioc(1);
  std::vector<std::shared_ptr<tcp::socket>> peers;
  std::size_t dialled = 0;

  http::ProxyEnv env;
  if (in.settings & 1) env.httpProxy = "http://upstream-proxy.test:3128";
  if (in.settings & 2) env.httpsProxy = "http://upstream-proxy.test:3128";
  http::EngineOptions options;
  options.dial = [&](asio::any_io_executor, const std::string&,
                     const std::string&) -> asio::awaitable<platform::Result<tcp::socket>> {
    auto [ours, theirs] = socketPair(ioc);
    auto peer = std::make_shared<tcp::socket>(std::move(theirs));
    peers.push_back(peer);
    std::string_view says = dialled < in.upstreams.size() ? in.upstreams[dialled] : std::string_view();
    ++dialled;
    asio::co_spawn(ioc, upstream(peer, repliesOf(says), upstreamPiece, upstreamsEnd), asio::detached);
    co_return std::move(ours);
  };

  http::Server server(http::ServerOptions{.headerLimit = 2048});
  {
    auto engine = std::make_shared<http::ProxyEngine>(env, std::move(options));
    engine->onRequest([](http::bhttp::request_header<>&, const http::RequestTarget& target,
                         http::ProxyCtx&) -> std::optional<http::HookResponse> {
      if (target.hostPort.host != "blocked.test") return std::nullopt;
      http::HookResponse reply;
      reply.header.result(http::bhttp::status::forbidden);
      reply.header.set(http::bhttp::field::content_type, "text/html");
      reply.body = std::make_shared<const std::string>("<html>blocked</html>");
      return reply;
    });
    engine->onConnect([](const http::HostPort& target, http::ProxyCtx&) -> std::optional<http::ConnectDecision> {
      if (target.host != "blocked.test") return std::nullopt;
      return http::ConnectDecision{http::ConnectAction::Reject, target};
    });
    auto [ours, theirs] = socketPair(ioc);
    auto clientEnd = std::make_shared<tcp::socket>(std::move(theirs));
    peers.push_back(clientEnd);
    auto listener = std::make_shared<OneConnection>(ioc, std::move(ours));
    asio::co_spawn(ioc, server.serve(listener, engine), asio::detached);
    asio::co_spawn(ioc, client(clientEnd, in.client, clientPiece, clientEnds, show ? &received : nullptr),
                   asio::detached);
  }

  // Local streams move at once: when a round runs no handler, only timers
  // are left. The peers then close, which must end everything.
  bool peersClosed = false;
  for (;;) {
    std::size_t ran = ioc.poll();
    if (ioc.stopped()) break;
    if (ran > 0) continue;
    if (peersClosed) finding("a connection still waits after both of its peers have gone");
    peersClosed = true;
    for (auto& peer : peers) {
      error_code ignored;
      peer->close(ignored);
    }
  }
  if (log.str().find("ended by an exception") != std::string::npos) finding("escaped exception: " + log.str());
  if (show) std::fprintf(stderr, "client received %zu bytes:\n%s\n", received.size(), received.c_str());
  return 0;
}
