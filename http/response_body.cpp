// Inside the outgoing HTTP client: reading a reply's body straight, chunked
// or gzip-inflated, and handing its connection back when it has ended.
#include "http/response_body.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/gzip.h"
#include "http/read.h"

namespace http::detail {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;
using platform::Error;
using platform::fromCode;
using platform::Result;

// Compressed reply bytes wait here before inflation.
constexpr std::size_t kGzipChunk = 16 * 1024;

class PooledBody final : public ResponseBody {
 public:
  PooledBody(std::weak_ptr<IdlePool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<Parser> parser, bool gzip,
       bool reusable, std::function<void()> beforeWait)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        reusable_(reusable),
        beforeWait_(std::move(beforeWait)) {
    // A body of declared length is read straight into the caller's buffer:
    // going through the parser would copy every byte once more.
    if (!parser_->is_done() && !parser_->chunked()) {
      if (auto length = parser_->content_length()) {
        direct_ = true;
        left_ = *length;
      }
    }
    if (gzip) {
      inflater_ = std::make_unique<GzipInflater>();
      zbuf_ = std::make_unique<char[]>(kGzipChunk);
    }
  }
  ~PooledBody() override {
    if (conn_) conn_->stream->close();
  }

  // A gzip body is read until the inflater holds what it needs to give its
  // first bytes (or the body has ended), so that data that is not gzip, or
  // whose start is broken, fails while the reply's status can still say so;
  // later, a body that cannot be inflated can only be cut off.
  asio::awaitable<Error> start() {
    if (!inflater_) co_return Error();
    char noRoom = 0;
    for (;;) {
      if (zpos_ == zlen_) {
        auto got = co_await readRaw(asio::buffer(zbuf_.get(), kGzipChunk));
        if (!got) co_return std::move(got).error();
        if (*got == 0) {
          // An empty body has nothing to inflate; one that ends inside its
          // first gzip member's start is cut.
          if (!inflater_->inMember()) co_return Error();
          co_return fail(GzipError::kCutShort);
        }
        zpos_ = 0;
        zlen_ = *got;
      }
      auto step = inflater_->step(zbuf_.get() + zpos_, zlen_ - zpos_, &noRoom, 0);
      zpos_ += step.consumed;
      if (step.failed) co_return fail(GzipError::kInvalidData);
      if (step.memberEnded) memberDone_ = true;
      // Input left over: the inflater needs room for output to go on.
      if (step.memberEnded || zpos_ < zlen_) co_return Error();
    }
  }

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (!conn_) co_return fromCode(asio::error::not_connected);
    if (buf.size() == 0) co_return fromCode(asio::error::invalid_argument);
    if (!inflater_) {
      if (auto now = readDirectNow(buf)) co_return *now;
      co_return co_await readRaw(buf);
    }
    co_return co_await readInflated(buf);
  }

  bool needsStart() const { return inflater_ != nullptr; }

  Error close() override {
    if (!conn_) return Error();
    auto conn = std::move(conn_);
    bool ended = direct_ ? left_ == 0 : parser_->is_done();
    bool reuse = reusable_ && !failure_ && ended && parser_->keep_alive() && conn->buffer.size() == 0 &&
                 (!inflater_ || !inflater_->inMember());
    if (reuse) {
      if (auto pool = pool_.lock()) {
        pool->put(std::move(conn));
        return Error();
      }
    }
    conn->stream->close();
    return Error();
  }

 private:
  // The sticky failure, from now on the answer to every read.
  Error fail(error_code ec) {
    failure_ = ec;
    return fromCode(ec);
  }

  asio::awaitable<Result<std::size_t>> readRaw(asio::mutable_buffer buf) {
    if (failure_) co_return fromCode(failure_);
    if (direct_) co_return co_await readDirect(buf);
    for (;;) {
      if (parser_->is_done()) co_return std::size_t{0};
      // Beast reads at most the buffer's free capacity (512 bytes at first):
      // give it room so a large body does not arrive in 512-byte reads.
      if (conn_->buffer.capacity() < 32 * 1024) conn_->buffer.reserve(32 * 1024);
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      waiting();
      auto ec = co_await readBodySome(*conn_->stream, conn_->buffer, *parser_, [this] { waiting(); });
      std::size_t got = buf.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (ec) {
        failure_ = ec;
        // Bytes that did arrive are handed out first; the error comes next.
        if (got > 0) co_return got;
        co_return fromCode(ec);
      }
      if (got > 0) co_return got;
    }
  }

  // The answer of a read of a body of declared length that needs no wait:
  // the failure, the end, or bytes that came in behind the header. A small
  // reply's body is all there, and costs no coroutine of its own.
  std::optional<Result<std::size_t>> readDirectNow(asio::mutable_buffer buf) {
    if (!direct_) return std::nullopt;
    if (failure_) return fromCode(failure_);
    if (left_ == 0) return std::size_t{0};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    auto have = conn_->buffer.size();
    if (have == 0) return std::nullopt;
    std::size_t n = std::min(have, want);
    asio::buffer_copy(asio::buffer(buf.data(), n), conn_->buffer.data());
    conn_->buffer.consume(n);
    left_ -= n;
    return n;
  }

  asio::awaitable<Result<std::size_t>> readDirect(asio::mutable_buffer buf) {
    if (auto now = readDirectNow(buf)) co_return *now;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    waiting();
    error_code ec;
    std::size_t n = 0;
    bool read = false;
    // A read that filled what was asked most likely left more behind: ask
    // the socket itself before going through the event loop.
    if (filled_) {
      if (auto* socket = directSocket(*conn_->stream)) {
        n = socket->read_some(asio::buffer(buf.data(), want), ec);
        read = !wouldBlock(ec);
      }
    }
    if (!read) {
      std::tie(ec, n) = co_await conn_->stream->async_read_some(asio::buffer(buf.data(), want), as_tuple(use_awaitable));
    }
    filled_ = !ec && n == want;
    left_ -= n;
    if (ec) {
      // The connection ended before the declared length: the body is cut.
      failure_ = ec == asio::error::eof ? error_code(bhttp::error::partial_message) : ec;
      if (n > 0) co_return n;
      co_return fromCode(failure_);
    }
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> readInflated(asio::mutable_buffer buf) {
    for (;;) {
      if (zpos_ < zlen_ || inflater_->inMember()) {
        // Bytes after a finished member start the next one (concatenated gzip).
        if (zpos_ < zlen_ && memberDone_) {
          inflater_->reset();
          memberDone_ = false;
        }
        auto step = inflater_->step(zbuf_.get() + zpos_, zlen_ - zpos_, buf.data(), buf.size());
        zpos_ += step.consumed;
        if (step.failed) co_return fail(GzipError::kInvalidData);
        if (step.memberEnded) memberDone_ = true;
        if (step.produced > 0) co_return step.produced;
        if (zpos_ < zlen_ && step.consumed == 0 && !step.memberEnded) co_return fail(GzipError::kInvalidData);
        if (zpos_ < zlen_) continue;
      }
      auto got = co_await readRaw(asio::buffer(zbuf_.get(), kGzipChunk));
      if (!got) co_return std::move(got).error();
      if (*got == 0) {
        if (inflater_->inMember()) co_return fail(GzipError::kCutShort);
        co_return std::size_t{0};
      }
      zpos_ = 0;
      zlen_ = *got;
    }
  }

  void waiting() {
    if (beforeWait_) beforeWait_();
  }

  std::weak_ptr<IdlePool> pool_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Parser> parser_;
  bool reusable_;
  std::function<void()> beforeWait_;
  error_code failure_;
  std::unique_ptr<GzipInflater> inflater_;
  std::unique_ptr<char[]> zbuf_;
  std::size_t zpos_ = 0, zlen_ = 0;
  bool memberDone_ = false;
  bool direct_ = false;
  std::uint64_t left_ = 0;  // of a direct body
  bool filled_ = false;     // the last direct read filled what it asked for
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<ResponseBody>>> openPooledBody(
    std::weak_ptr<IdlePool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<Parser> parser, bool gzip,
    bool reusable, std::function<void()> beforeWait) {
  auto body = std::make_unique<PooledBody>(std::move(pool), std::move(conn), std::move(parser), gzip, reusable,
                                           std::move(beforeWait));
  // A body that fails to start closes its connection as it goes.
  if (body->needsStart()) {
    if (Error error = co_await body->start()) co_return error;
  }
  co_return std::unique_ptr<ResponseBody>(std::move(body));
}

}  // namespace http::detail
