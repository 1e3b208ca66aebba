// HTTP/1.1 server loop: accepting with retry of temporary errors and a cap on
// connections, one owned task per connection with a deadline on every wait,
// and request parsing with Beast.
#include "http/server.h"

#include <algorithm>
#include <future>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "http/read.h"
#include "platform/duration.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/os_net.h"
#include "platform/text.h"

using platform::Error;
using platform::logLine;
using platform::returnFreeMemory;

namespace http {

namespace beast = boost::beast;
namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// A temporary accept error (out of descriptors, most often) is retried after
// a pause that starts here and doubles up to the longest, so that a full
// process neither spins nor stays deaf long once descriptors come back.
constexpr std::chrono::milliseconds firstAcceptPause{5};
constexpr std::chrono::milliseconds longestAcceptPause{1000};

// Request body bytes that no one wants are read and dropped through a
// buffer of this size, taken only while there are some.
constexpr std::size_t discardChunk = 4096;

// Once a burst of at least this many connections has shrunk to a quarter,
// the memory it freed is handed back to the OS: the allocator would keep it
// for ever otherwise, and a burst is what a flood of hostile clients (or a
// restart that closes every connection) leaves behind. Fewer connections
// than this hold too little to be worth the walk through the heap.
constexpr std::size_t trimAfterBurst = 64;

}  // namespace

// ---------------------------------------------------------------------------
// ServerConn

ServerConn::ServerConn(tcp::socket socket)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), task_(socket_.get_executor()) {
  // Here, before anyone else has the socket: later another thread may be
  // closing it.
  error_code ec;
  auto address = socket_.remote_endpoint(ec).address();
  if (ec) address = asio::ip::address_v4::any();
  peer_ = address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                          : address.to_v6().to_bytes();
}

ServerConn::~ServerConn() {
  // Its task's end releases the slot; this is for a connection whose task
  // never ran.
  if (cap_ != nullptr) cap_->release(*this);
}

asio::ip::address ServerConn::peer() const {
  asio::ip::address_v6 v6(peer_);
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return v6;
}

void ServerConn::giveWay() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_ || self->watchStopped_) return;
    self->expired_ = true;
    self->closeNow();
  });
}

void ServerConn::close(std::function<void()> done) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
    self->closeNow();
    if (done) done();
  });
}

void ServerConn::closeNow() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.close(ec);
  if (upstream_ != nullptr) upstream_->close();
}

ServerConn::UpstreamAttachment::UpstreamAttachment(ServerConn& conn, ByteStream& upstream) : conn_(conn) {
  conn_.upstream_ = &upstream;
  // Closed while the upstream was being opened: it goes the same way.
  if (conn_.closed_) upstream.close();
}

void ServerConn::expireAt(Clock::time_point deadline) {
  deadline_ = deadline;
  if (watchStopped_) return;
  // A later deadline is found by the wait already armed when it ends; only
  // an earlier one needs the timer moved.
  if (!armed_ || deadline < armedFor_) arm(deadline);
}

void ServerConn::arm(Clock::time_point at) {
  armed_ = true;
  armedFor_ = at;
  std::uint32_t generation = ++generation_;
  // Re-setting the expiry cancels a wait already pending; its handler sees
  // an older generation and does nothing.
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation](const error_code&) { self->onTimer(generation); });
}

void ServerConn::onTimer(std::uint32_t generation) {
  if (generation != generation_ || watchStopped_) return;
  armed_ = false;
  if (deadline_ == Clock::time_point::max()) return;  // armed again by the next deadline set
  if (Clock::now() < deadline_) {
    arm(deadline_);
    return;
  }
  expired_ = true;
  deadline_ = Clock::time_point::max();
  task_.emit(asio::cancellation_type::terminal);
}

void ServerConn::stopWatch() {
  watchStopped_ = true;
  if (armed_) {
    armed_ = false;
    timer_.cancel();
  }
}

// ---------------------------------------------------------------------------
// TcpListener

platform::Result<std::shared_ptr<TcpListener>> TcpListener::listen(asio::io_context& ioc, std::string_view address,
                                                                  platform::IoThreads* spread) {
  auto fail = [&](const std::string& reason) { return Error("listen tcp " + std::string(address) + ": " + reason); };
  auto split = platform::splitHostPort(address);
  if (!split.hasPort) return fail("missing port in address");
  std::string host(split.host);
  std::string port(split.port);
  if (host.empty()) host = "0.0.0.0";
  if (port.empty()) port = "0";

  error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(tcp::v4(), host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
  tcp::endpoint endpoint = results.begin()->endpoint();

  tcp::acceptor acceptor(asio::make_strand(ioc));
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket: " + ec.message());
  if (ec = platform::prepareListener(acceptor); ec) return fail("setsockopt: " + ec.message());
  if (acceptor.bind(endpoint, ec); ec) return fail("bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen: " + ec.message());
  return std::make_shared<TcpListener>(std::move(acceptor), spread);
}

TcpListener::TcpListener(tcp::acceptor acceptor, platform::IoThreads* spread)
    : ioc_(static_cast<asio::io_context&>(acceptor.get_executor().context())),
      spread_(spread),
      acceptor_(std::move(acceptor)) {
  error_code ec;
  endpoint_ = acceptor_.local_endpoint(ec);
}

asio::awaitable<platform::Result<std::shared_ptr<ServerConn>>> TcpListener::accept() {
  if (!givenBack_.empty()) {
    auto conn = std::move(givenBack_.front());
    givenBack_.pop_front();
    co_return conn;
  }
  // A context of the thread set runs one thread, which already keeps the
  // connection's work in order; a shared context needs a strand for that.
  asio::any_io_executor target = spread_ != nullptr ? asio::any_io_executor(spread_->next().get_executor())
                                                    : asio::any_io_executor(asio::make_strand(ioc_));
  auto [ec, socket] = co_await acceptor_.async_accept(target, useTuple);
  if (ec) co_return platform::fromCode(ec);
  // Replies often end in a small write (the last chunk); without this it
  // waits for the client's delayed acknowledgement.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_shared<ServerConn>(std::move(socket));
}

void TcpListener::burstEnded() {
  if (spread_ != nullptr && platform::allocatorCachesPerThread()) {
    spread_->renewThreads();
  } else {
    returnFreeMemory();
  }
}

void TcpListener::cancelAccept() {
  // Cancelling leaves the socket listening: the kernel goes on taking
  // connections into the backlog for the next accept.
  error_code ec;
  acceptor_.cancel(ec);
}

void TcpListener::giveBack(std::shared_ptr<ServerConn> conn) { givenBack_.push_back(std::move(conn)); }

void TcpListener::close() {
  // The acceptor is not thread-safe: the close runs on its strand, and we
  // wait for it so that the caller knows no accept can succeed afterwards.
  auto closeHere = [this] {
    error_code ec;
    acceptor_.close(ec);
    for (auto& conn : givenBack_) conn->close();
    givenBack_.clear();
  };
  if (ioc_.stopped()) {
    closeHere();
    return;
  }
  platform::requireNotOnIoThread(ioc_.get_executor(), "http: closing a listener");
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::dispatch(acceptor_.get_executor(), [&closeHere, &closed] {
    closeHere();
    closed.set_value();
  });
  done.wait();
}

// ---------------------------------------------------------------------------
// Server

namespace {

constexpr std::string_view reply400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view reply431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view reply501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "501 Not Implemented";

}  // namespace

Server::Server(ServerOptions options) : state_(std::make_shared<State>(options)) {}

std::size_t Server::activeConnections() const { return state_->tasks.size(); }

void Server::closeConnections() {
  // Each connection's cancel closes it (see serve), on its own strand.
  state_->tasks.cancelAll();
  state_->tasks.wait();
}

asio::awaitable<Error> Server::serve(std::shared_ptr<Listener> listener, std::shared_ptr<Handler> handler) {
  platform::GrowingPause pause(firstAcceptPause, longestAcceptPause);
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      Error error = std::move(accepted).error();
      if (!isTemporaryAcceptError(error)) co_return error;
      auto delay = pause.next();
      logLine("http: Accept error: " + error.message() + "; retrying in " + platform::formatDuration(delay));
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(useTuple);
      continue;
    }
    pause.reset();
    std::shared_ptr<ServerConn> conn = std::move(*accepted);

    // At the cap, the newcomer is not the one that loses when another
    // client sits on idle connections: the longest idle of the address
    // holding the most gives way.
    conn->cap_ = &state_->cap;
    std::shared_ptr<ServerConn> gaveWay;
    auto admission = state_->cap.admit(*conn, conn->peer(), [&](ConnectionCap::Entry& e) {
      gaveWay = static_cast<ServerConn&>(e).weak_from_this().lock();
      return gaveWay != nullptr;
    });
    auto sayAtLimit = [&](const std::string& what) {
      logLine("http: " + std::to_string(state_->options.maxConnections) + " connections open, the limit; " + what);
    };
    if (admission.firstGiveWay) {
      sayAtLimit("closing the longest idle ones of the address holding the most (" +
                 admission.gaveWayAddress.to_string() + ", " + std::to_string(admission.gaveWayHeld) + ")");
    }
    if (gaveWay) gaveWay->giveWay();
    if (!admission.admitted) {
      // Better one client refused now than the process out of descriptors
      // for its upstream and control connections.
      if (admission.firstRefusal) sayAtLimit("closing new ones until one ends");
      conn->cap_ = nullptr;
      conn->close();
      listener->connectionEnded(*conn);
      continue;
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->peak = std::max(state_->peak, admission.open);
    }

    auto task = conn->task();
    // Closing is how a connection's task is cancelled: it ends its waits on
    // the client and a tunnel's upstream, and the task sees why.
    task->onCancel([weak = std::weak_ptr<ServerConn>(conn)] {
      if (auto c = weak.lock()) c->closeNow();
    });
    // The task's end, however it comes, is handled here once (the group has
    // logged an exception that escaped it). The connection is captured by a
    // name of its own: clang 14 cannot capture a structured binding.
    auto ended = [state = state_, listener, conn = conn] {
      conn->stopWatch();
      conn->closeNow();
      listener->connectionEnded(*conn);
      // One that gave way has handed its slot to a newcomer already.
      auto left = state->cap.release(*conn);
      conn->cap_ = nullptr;
      if (!left) return;
      bool trim = false;
      {
        std::lock_guard lock(state->mutex);
        std::size_t now = *left;
        // A burst winds down in steps of a quarter, each handing back what
        // it freed, down to the last connection.
        if ((state->peak >= trimAfterBurst || state->windingDown) && now * 4 <= state->peak) {
          trim = true;
          state->peak = now;
          state->windingDown = now > 0;
        }
      }
      // After this handler, so that what the connection itself held is
      // freed by then.
      if (trim) asio::post(conn->executor(), [listener] { listener->burstEnded(); });
    };
    auto body = serveConn(state_, handler, std::move(conn));
    state_->tasks.spawn(std::move(task), std::move(body), std::move(ended));
  }
}

asio::awaitable<void> Server::serveConn(std::shared_ptr<State> state, std::shared_ptr<Handler> handler,
                                        std::shared_ptr<ServerConn> conn) {
  // A deadline that passes cancels what we await; we look at the result
  // rather than have the next co_await throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  const ServerOptions& options = state->options;
  // Holds a request header, and body bytes as they pass; never more than the
  // header limit.
  beast::flat_buffer buffer(options.headerLimit);
  // The first request's header is due from the connection's start.
  conn->expireAfter(options.headerTimeout);
  bool first = true;
  // A refusal ends the connection. What the client still sends is read and
  // dropped for a while first: closing on unread bytes would reset the
  // connection and could destroy the reply before the client reads it.
  auto refuse = [&](std::string_view reply) -> asio::awaitable<void> {
    conn->expireAfter(options.headerTimeout);
    auto [ec, n] = co_await asio::async_write(conn->socket(), asio::buffer(reply), useTuple);
    if (ec) co_return;
    conn->socket().shutdown(tcp::socket::shutdown_send, ec);
    std::unique_ptr<char[]> scratch(new char[discardChunk]);
    for (std::uint64_t dropped = 0; dropped <= detail::maxDiscard;) {
      auto [rec, got] = co_await conn->socket().async_read_some(asio::buffer(scratch.get(), discardChunk), useTuple);
      if (rec) break;
      dropped += got;
    }
  };
  for (;;) {
    if (conn->closed() || conn->expired()) co_return;
    bool waited = buffer.size() == 0;
    if (waited) {
      // Idle: hold no buffer until the client sends the next request.
      buffer.clear();
      buffer.shrink_to_fit();
      // Idle until the client sends the next request; a new connection
      // was counted idle from its start.
      if (!first) {
        conn->expireAfter(options.idleTimeout);
        conn->setIdle(true);
      }
      auto [ec] = co_await conn->socket().async_wait(tcp::socket::wait_read, useTuple);
      if (ec || conn->closed()) co_return;
      conn->setIdle(false);
    }

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    // A header that arrives whole costs no deadline change; one that makes
    // us wait is due within the header time-out from now.
    bool headerDue = first;
    bool folded = false;
    auto ec = co_await detail::readHeader(
        conn->socket(), buffer, parser, options.headerLimit,
        [&] {
          if (!headerDue) conn->expireAfter(options.headerTimeout);
          headerDue = true;
        },
        [&](std::string_view bytes) { folded = folded || hasObsFold(bytes); }, waited);
    first = false;
    if (ec) {
      // A client that went away, or fell silent, is simply left; one whose
      // bytes are not a request we can store learns so.
      bool httpError = ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
      if (conn->closed() || conn->expired() || !httpError || ec == bhttp::error::end_of_stream ||
          ec == bhttp::error::partial_message)
        co_return;
      co_await refuse(ec == bhttp::error::header_limit ? reply431 : reply400);
      co_return;
    }
    conn->expireNever();
    if (unsigned status = framingProblem(parser.get(), parser.chunked(), folded); status != 0) {
      co_await refuse(status == 501 ? reply501 : reply400);
      co_return;
    }

    Exchange exchange(*conn, buffer, parser, options);
    co_await handler->serveHttp(exchange);
    if (exchange.hijacked() || conn->closed() || conn->expired() || !exchange.responded()) co_return;

    // Discard what is left of the request body: so the next request can be
    // read, or, before a close, so the client is not cut off by a reset while
    // it still sends. A large remainder is not worth reading.
    // A body that cannot be framed cannot be skipped either.
    if (exchange.bodyMalformed()) co_return;
    bool keep = exchange.keepAlive();
    if (!keep && !parser.is_done()) {
      error_code sec;
      conn->socket().shutdown(tcp::socket::shutdown_send, sec);
    }
    std::uint64_t discarded = 0;
    std::unique_ptr<char[]> scratch;  // not in the frame: idle connections stay small
    if (!parser.is_done()) scratch.reset(new char[discardChunk]);
    while (!parser.is_done()) {
      auto got = co_await exchange.readBody(asio::buffer(scratch.get(), discardChunk));
      if (!got) co_return;
      discarded += *got;
      if (discarded > detail::maxDiscard) co_return;
    }
    if (!keep) co_return;
  }
}

unsigned framingProblem(const bhttp::request_header<>& request, bool chunked, bool folded) {
  if (folded) return 400;
  auto [begin, end] = request.equal_range(bhttp::field::transfer_encoding);
  if (begin == end) return 0;
  // The codings of every Transfer-Encoding line, in order.
  std::size_t count = 0, chunkedAt = 0;
  bool chunkedEarlier = false;
  for (auto it = begin; it != end; ++it) {
    for (const auto& coding : bhttp::ext_list(it->value())) {
      ++count;
      // chunked takes no parameters; with any it is not chunked as we know it.
      if (beast::iequals(coding.first, "chunked") && coding.second.begin() == coding.second.end()) {
        if (chunkedAt != 0) chunkedEarlier = true;
        chunkedAt = count;
      }
    }
  }
  // Without chunked last, the body's end is not known to the proxy; twice
  // chunked is not a framing anyone sends in good faith.
  if (count == 0 || chunkedAt != count || chunkedEarlier) return 400;
  if (count > 1) return 501;
  // Beast agrees, or it had already refused the header.
  if (!chunked) return 400;
  if (request.version() < 11) return 400;
  return 0;
}

bool hasObsFold(std::string_view bytes) {
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos && at + 1 < bytes.size();
       at = bytes.find('\n', at + 1)) {
    if (bytes[at + 1] == ' ' || bytes[at + 1] == '\t') return true;
  }
  return false;
}

bool isTemporaryAcceptError(const error_code& ec) { return platform::isTemporaryAcceptError(ec); }

// Boost's code made from the standard one is the original again, or one
// that compares with Boost's conditions as the original did.
bool isTemporaryAcceptError(const Error& error) { return isTemporaryAcceptError(error_code(error.code())); }

}  // namespace http
