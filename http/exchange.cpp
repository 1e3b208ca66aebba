// One request on a server connection, as a handler sees it: pulling the
// request body, answering "100 Continue", and framing the response (in
// memory or streamed through a fixed buffer) for 1.0 and 1.1 clients.
#include "http/server.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "http/read.h"
#include "http/relay_buffers.h"
#include "http/socket_io.h"
#include "http/write.h"
#include "platform/os.h"

using platform::utcTime;

namespace http {

namespace beast = boost::beast;
namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Body chunks of a streamed response move through a buffer of the smaller
// relay size. A body that fills it and has more to come moves through one
// of the larger from then on, in a third to a half of the system calls per
// mebibyte. Both are taken from the connection's context's store, so that a
// busy proxy reuses buffers instead of having fresh pages faulted in for
// every body.
constexpr std::size_t relayBufferSize = RelayBuffers::kSmall;
constexpr std::size_t relayBufferLargest = RelayBuffers::kLarge;

// The Date header value, formatted at most once a second per thread. Kept
// in plain thread-locals, without destructors: MinGW's emulated thread-local
// storage can free an object's storage before its destructor runs at a
// thread's end.
std::string httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char cached[64];
  thread_local std::size_t cachedSize = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt || cachedSize == 0) {
    std::tm tm = utcTime(now);
    cachedSize = std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = now;
  }
  return std::string(cached, cachedSize);
}

bool hasToken(std::string_view value, std::string_view token) {
  bool found = false;
  for (auto part : bhttp::token_list(value)) {
    if (beast::iequals(part, token)) found = true;
  }
  return found;
}

// Responses that never carry a body, whatever their headers say.
bool bodyless(const bhttp::request_header<>& req, const bhttp::response_header<>& res) {
  unsigned status = res.result_int();
  return req.method() == bhttp::verb::head || (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exchange

Exchange::Exchange(ServerConn& conn, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
                   const ServerOptions& options)
    : conn_(conn), buffer_(buffer), parser_(parser), options_(options) {
  keepAlive_ = parser_.get().keep_alive();
  expectsContinue_ = hasToken(parser_.get()[bhttp::field::expect], "100-continue");
}

bool Exchange::hasBody() const { return !parser_.is_done(); }

std::optional<std::uint64_t> Exchange::bodyLength() const {
  if (parser_.is_done()) return 0;
  if (auto len = parser_.content_length()) return *len;
  return std::nullopt;
}

void Exchange::limitHandlerWaits(std::chrono::milliseconds limit) {
  handlerWaits_ = limit;
  if (limit.count() > 0) conn_.expireAfter(limit);
}

void Exchange::clientWaitStarts() { conn_.expireAfter(options_.idleTimeout); }

void Exchange::clientWaitEnded(const error_code& ec) {
  if (ec) {
    keepAlive_ = false;
    if (conn_.expired()) clientExpired_ = true;
  }
  if (handlerWaits_.count() > 0) {
    conn_.expireAfter(handlerWaits_);
  } else {
    conn_.expireNever();
  }
}

asio::awaitable<platform::Result<std::size_t>> Exchange::readBody(asio::mutable_buffer buf) {
  if (parser_.is_done() || buf.size() == 0) co_return std::size_t{0};
  clientWaitStarts();
  if (!continueSent_) {
    // A client that waits for permission to send its body gets it the moment
    // the body is wanted (not when it is only discarded after the reply).
    continueSent_ = true;
    if (!responded_ && expectsContinue_ && parser_.get().version() >= 11) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(conn_.socket(), asio::buffer(cont), useTuple);
      if (ec) {
        clientWaitEnded(ec);
        co_return platform::fromCode(ec);
      }
    }
  }
  auto& body = parser_.get().body();
  body.data = buf.data();
  body.size = buf.size();
  auto ec = co_await detail::readBodySome(conn_.socket(), buffer_, parser_);
  std::size_t got = buf.size() - parser_.get().body().size;
  parser_.get().body().data = nullptr;
  if (ec && ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    bodyMalformed_ = true;
  }
  clientWaitEnded(ec);
  if (ec) co_return platform::fromCode(ec);
  co_return got;
}

void Exchange::finishHeader(bhttp::response_header<>& header, bool lengthKnown) {
  auto& req = parser_.get();
  header.version(req.version() >= 11 ? 11 : 10);
  if (header[bhttp::field::date].empty()) header.set(bhttp::field::date, httpDate());
  if (hasToken(header[bhttp::field::connection], "close")) keepAlive_ = false;
  if (!lengthKnown && req.version() < 11) keepAlive_ = false;
  // A connection whose deadline passed ends after this reply.
  if (conn_.expired()) keepAlive_ = false;
  if (!parser_.is_done()) {
    // A request body that the reply leaves unread and that is too large to
    // discard ends the connection; the client learns it from the header.
    auto left = parser_.content_length_remaining();
    if (!left || *left > detail::maxDiscard) keepAlive_ = false;
    // A client still waiting for "100 Continue" will not send the body.
    if (!continueSent_ && expectsContinue_) keepAlive_ = false;
  }
  if (!keepAlive_) header.set(bhttp::field::connection, "close");
  else if (req.version() < 11) header.set(bhttp::field::connection, "keep-alive");
}

asio::awaitable<error_code> Exchange::respond(bhttp::response_header<> header, std::string_view body) {
  responded_ = true;
  header.erase(bhttp::field::transfer_encoding);
  bool noBody = bodyless(parser_.get(), header);
  if (header.result_int() >= 200 && header.result_int() != 204 && header.result_int() != 304)
    header.set(bhttp::field::content_length, std::to_string(body.size()));
  finishHeader(header, true);
  clientWaitStarts();
  error_code ec = co_await detail::writeHeaderThen(conn_.socket(), header,
                                                   noBody ? asio::const_buffer() : asio::buffer(body));
  clientWaitEnded(ec);
  co_return ec;
}

asio::awaitable<platform::Error> Exchange::respondStream(bhttp::response_header<> header, BodySource source) {
  responded_ = true;
  header.erase(bhttp::field::transfer_encoding);
  std::optional<std::uint64_t> length;
  if (auto cl = header[bhttp::field::content_length]; !cl.empty()) {
    std::uint64_t v = 0;
    auto [p, err] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (err == std::errc() && p == cl.data() + cl.size()) length = v;
    else header.erase(bhttp::field::content_length);
  }
  bool noBody = bodyless(parser_.get(), header);
  const bool chunked = !length && !noBody && parser_.get().version() >= 11;
  if (chunked) header.set(bhttp::field::transfer_encoding, "chunked");
  finishHeader(header, length.has_value() || noBody);

  if (noBody) {
    clientWaitStarts();
    error_code ec = co_await detail::writeHeaderThen(conn_.socket(), header, asio::const_buffer());
    clientWaitEnded(ec);
    co_return platform::fromCode(ec);
  }
  // A body sent as it is goes out behind the header, in the write of its
  // first piece; only a chunked one goes through Beast's serializer.
  bhttp::response<bhttp::buffer_body> res(std::move(header));
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr;
  if (chunked) {
    sr.emplace(res);
    clientWaitStarts();
    error_code headerEc = co_await detail::writeLargeHeader(conn_.socket(), *sr);
    clientWaitEnded(headerEc);
    if (headerEc) co_return platform::fromCode(headerEc);
  }
  bool headerSent = chunked;

  // A small body of known length needs no more room than it takes.
  std::size_t bufferSize = relayBufferSize;
  if (length) bufferSize = static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, relayBufferSize));
  RelayBuffer buf = RelayBuffers::take(conn_.executor(), bufferSize);
  std::uint64_t sent = 0;
  std::uint64_t sinceTurn = 0;
  for (;;) {
    auto pulled = co_await source(asio::buffer(buf.data(), bufferSize));
    if (!pulled) {
      // The upstream broke off mid-body: the client can only learn it from
      // the connection closing before the body is complete.
      keepAlive_ = false;
      co_return std::move(pulled).error();
    }
    std::size_t n = *pulled;
    if (length && sent + n > *length) n = static_cast<std::size_t>(*length - sent);
    sent += n;
    clientWaitStarts();
    error_code ec;
    if (sr) {
      res.body().data = n == 0 ? nullptr : buf.data();
      res.body().size = n;
      res.body().more = n != 0;
      ec = co_await detail::writeMessage(conn_.socket(), *sr);
      if (ec == bhttp::error::need_buffer) ec = {};
    } else if (!headerSent) {
      headerSent = true;
      ec = co_await detail::writeHeaderThen(conn_.socket(), res.base(), asio::buffer(buf.data(), n));
    } else if (n > 0) {
      ec = co_await detail::writeBytes(conn_.socket(), asio::buffer(buf.data(), n));
    }
    clientWaitEnded(ec);
    if (ec) co_return platform::fromCode(ec);
    if (n == 0) break;
    // A body of declared length that is all out needs no closing write; the
    // source is still read to its end, so that it can finish its exchange.
    if (length && sent == *length) {
      auto tail = co_await source(asio::buffer(buf.data(), bufferSize));
      if (!tail || *tail > 0) keepAlive_ = false;
      if (!tail) co_return std::move(tail).error();
      co_return platform::Error();
    }
    // A read that filled the buffer means a large body: take the larger
    // buffer once, now that the last piece is out.
    if (n == bufferSize && bufferSize < relayBufferLargest) {
      std::uint64_t left = length ? *length - sent : relayBufferLargest;
      if (left > bufferSize) {
        bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(left, relayBufferLargest));
        buf.reset();
        buf = RelayBuffers::take(conn_.executor(), relayBufferLargest);
      }
    }
    sinceTurn += n;
    if (sinceTurn >= detail::relayTurnBytes) {
      sinceTurn = 0;
      // The buffer goes back to the store for the turn: bodies that are
      // waiting for theirs get it, rather than new ones being allocated.
      std::size_t held = buf.size();
      buf.reset();
      // Named first: GCC 12 can destroy a temporary of a co_await
      // expression twice.
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      buf = RelayBuffers::take(conn_.executor(), held);
    }
  }
  if (length && sent != *length) keepAlive_ = false;
  co_return platform::Error();
}

Exchange::Hijacked Exchange::hijack() {
  hijacked_ = true;
  keepAlive_ = false;
  return Hijacked{conn_, buffer_};
}

}  // namespace http
