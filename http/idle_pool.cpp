// The client's idle connections: take, put, the caps, and the sweep that
// drops connections their servers have closed.
#include "http/idle_pool.h"

#include <iterator>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

namespace http::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Whether an idle connection can carry another request. An idle server has
// nothing to say, so readable bytes or an end of stream mean it has closed
// (or misbehaves); only "would block" means the connection is fine. Pooled
// sockets are in non-blocking mode (see put), so this is one peek that
// never waits, with no switching of the mode back and forth.
bool IdlePool::stillOpen(Conn& conn) const {
  if (!mayReuse(conn)) return false;
  auto& socket = conn.stream->tcp();
  char byte = 0;
  error_code ec;
  socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

bool IdlePool::mayReuse(Conn& conn) const {
  return conn.stream->tcp().is_open() && conn.buffer.size() == 0 &&
         Clock::now() - conn.idleSince <= options_.idleLimit;
}

std::unique_ptr<Conn> IdlePool::take(const void* context, const std::string& key, bool check) {
  Shard& shard = shardOf(context);
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard lock(shard.mutex);
      auto byContext = shard.idle.find(context);
      if (byContext == shard.idle.end()) return nullptr;
      auto& routes = byContext->second.routes;
      auto byRoute = routes.find(key);
      if (byRoute == routes.end() || byRoute->second.empty()) return nullptr;
      // An emptied list stays, so that the connection's return after its
      // exchange finds its place without allocating; the sweep drops lists
      // that stay empty.
      auto& list = byRoute->second;
      conn = std::move(list.back());
      list.pop_back();
    }
    count_.fetch_sub(1, std::memory_order_relaxed);
    // Checked outside the lock: the check is a system call.
    bool skipCheck = !check && !conn->stream->isTls();
    if (skipCheck ? mayReuse(*conn) : stillOpen(*conn)) return conn;
    conn->stream->close();
  }
}

void IdlePool::put(std::unique_ptr<Conn> conn) {
  conn->idleSince = Clock::now();
  // The check before reuse needs the socket in non-blocking mode, as do
  // the client's reads and writes straight to the socket; its asynchronous
  // ones work the same in that mode. So it stays so: one switch per
  // connection, not two per reuse.
  auto& socket = conn->stream->tcp();
  if (!socket.non_blocking()) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
      conn->stream->close();
      return;
    }
  }
  Shard& shard = shardOf(conn->context);
  if (count_.fetch_add(1, std::memory_order_relaxed) < options_.maxTotal) {
    std::lock_guard lock(shard.mutex);
    auto& entry = shard.idle[conn->context];
    auto byRoute = entry.routes.try_emplace(conn->key).first;
    auto& list = byRoute->second;
    if (!shard.closed && list.size() < options_.maxPerKey) {
      if (!entry.sweeping) startSweep(entry, conn->context, conn->stream->get_executor());
      list.push_back(std::move(conn));
      return;
    }
    if (list.empty()) entry.routes.erase(byRoute);
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  conn->stream->close();
}

void IdlePool::closeIdle(bool forGood) {
  for (auto& shard : shards_) {
    decltype(shard.idle) idle;
    {
      std::lock_guard lock(shard.mutex);
      idle.swap(shard.idle);
      if (forGood) shard.closed = true;
    }
    for (auto& [context, entry] : idle) {
      for (auto& [route, list] : entry.routes) {
        count_.fetch_sub(list.size(), std::memory_order_relaxed);
        for (auto& conn : list) conn->stream->close();
      }
    }
  }
}

IdlePool::Shard& IdlePool::shardOf(const void* context) {
  auto bits = reinterpret_cast<std::uintptr_t>(context);
  return shards_[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 60) % kShards];
}

// Under the shard's mutex.
void IdlePool::startSweep(Idle& entry, const void* context, const asio::any_io_executor& ex) {
  if (!entry.sweeper) entry.sweeper = std::make_unique<asio::steady_timer>(ex);
  entry.sweeping = true;
  entry.sweeper->expires_after(options_.sweepPeriod);
  entry.sweeper->async_wait([weak = weak_from_this(), context](const error_code& ec) {
    if (ec) return;
    if (auto pool = weak.lock()) pool->sweep(context);
  });
}

void IdlePool::sweep(const void* context) {
  Shard& shard = shardOf(context);
  std::vector<std::unique_ptr<Conn>> gone;
  {
    std::lock_guard lock(shard.mutex);
    auto byContext = shard.idle.find(context);
    if (byContext == shard.idle.end()) return;
    Idle& entry = byContext->second;
    for (auto byRoute = entry.routes.begin(); byRoute != entry.routes.end();) {
      auto& list = byRoute->second;
      for (auto it = list.begin(); it != list.end();) {
        if (stillOpen(**it)) {
          ++it;
        } else {
          gone.push_back(std::move(*it));
          it = list.erase(it);
        }
      }
      byRoute = list.empty() ? entry.routes.erase(byRoute) : std::next(byRoute);
    }
    entry.sweeping = false;
    if (!entry.routes.empty()) startSweep(entry, context, entry.sweeper->get_executor());
  }
  count_.fetch_sub(gone.size(), std::memory_order_relaxed);
  for (auto& conn : gone) conn->stream->close();
}

}  // namespace http::detail
