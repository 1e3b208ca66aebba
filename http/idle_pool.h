// Inside the outgoing HTTP client: the connections it keeps open between
// exchanges, by route, so that the next request to the same server skips the
// dial and the TLS handshake.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/client_stream.h"

namespace http::detail {

// Reply headers larger than this are refused: Chromium refuses them itself
// (its limit on a reply header is 256 KiB), real ones are far smaller, and
// the limit bounds what a broken server can make us hold and forward. It also
// bounds the connection's read buffer, and with it a chunk header or trailer.
constexpr std::uint32_t kHeaderLimit = 256 * 1024;

// One connection to a server (or to the proxy in front of it).
struct Conn {
  std::unique_ptr<AnyStream> stream;
  const void* context = nullptr;  // the execution context the socket belongs to
  std::shared_ptr<boost::asio::ssl::context> tls;  // outlives the TLS session that uses it
  boost::beast::flat_buffer buffer{kHeaderLimit};
  std::string key;   // the route it serves
  std::string peer;  // host:port (or the proxy's) for error texts
  std::chrono::steady_clock::time_point idleSince;
};

struct IdlePoolOptions {
  std::size_t maxPerKey = 32;   // idle connections kept per route
  std::size_t maxTotal = 256;   // and across all routes
  // An idle connection older than this is not reused: servers drop idle
  // connections after a while and we would only find out on the next write.
  std::chrono::milliseconds idleLimit = std::chrono::seconds(90);
  // Idle connections are looked at this often, so that one its server has
  // closed (or one past the idle limit) gives its descriptor back soon.
  std::chrono::milliseconds sweepPeriod = std::chrono::seconds(1);
};

// Idle connections by route. Shared with response bodies (weakly) so that a
// body closed after its client is gone simply closes its connection. The
// connections of one execution context live in a shard of their own, so that
// threads serving different contexts do not contend for one lock. While a
// context has idle connections, a timer on it sweeps out those their server
// has closed.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  explicit IdlePool(IdlePoolOptions options) : options_(options) {}

  // An idle connection to `key` whose socket belongs to `context` (a socket
  // is only ever used from its own context's threads), or null. Connections
  // past the idle limit, and with `check` those found closed, are closed and
  // dropped on the way. A caller that can send its request again on a fresh
  // connection when the one it took turns out dead may skip the check (a
  // system call) on plain TCP: the sweep drops closed connections within
  // its period, and a close since then shows on the first read as an end of
  // stream before any reply.
  std::unique_ptr<Conn> take(const void* context, const std::string& key, bool check = true);
  // Keeps a connection that has just ended an exchange; one over a cap (or
  // given after closeIdle(true)) is closed instead.
  void put(std::unique_ptr<Conn> conn);
  // Closes every idle connection; `forGood` also closes any put later.
  void closeIdle(bool forGood);
  // Idle connections held now.
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }

 private:
  using Routes = std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>>;
  // The idle connections of one execution context.
  struct Idle {
    Routes routes;
    std::unique_ptr<boost::asio::steady_timer> sweeper;  // on that context; used under the shard's mutex
    bool sweeping = false;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<const void*, Idle> idle;  // by context
    bool closed = false;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shardOf(const void* context);
  bool stillOpen(Conn& conn) const;
  // The checks that need no system call: open, nothing unread, not too old.
  bool mayReuse(Conn& conn) const;
  void startSweep(Idle& entry, const void* context, const boost::asio::any_io_executor& ex);
  void sweep(const void* context);

  IdlePoolOptions options_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace http::detail
