// The serving loop of the proxy port: listener with its connection history,
// serving passes with a fresh engine each, and the restart that the control
// service triggers.
#include "proxy/serving.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "platform/log.h"
#include "proxy/hooks.h"
#include "proxy/settings.h"

namespace proxy {

namespace asio = boost::asio;
using http::ServerConn;

// ---------------------------------------------------------------------------
// historyListener

historyListener::historyListener(std::shared_ptr<http::Listener> inner) : inner_(std::move(inner)) {}

asio::awaitable<std::pair<http::error_code, std::shared_ptr<ServerConn>>> historyListener::Accept() {
  auto [ec, conn] = co_await inner_->accept();
  if (!ec && conn) {
    bool lateComer = false;
    {
      std::lock_guard lock(mutex_);
      if (connectionsClosed_) {
        lateComer = true;
      } else {
        history.push_back(conn);
        index_.emplace(conn.get(), std::prev(history.end()));
      }
    }
    // Accepted just before a restart closed the listener: it must not outlive
    // the restart.
    if (lateComer) conn->close();
  }
  co_return std::pair<http::error_code, std::shared_ptr<ServerConn>>{ec, std::move(conn)};
}

void historyListener::connectionEnded(const ServerConn& conn) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(&conn); it != index_.end()) {
    history.erase(it->second);
    index_.erase(it);
  }
}

std::size_t historyListener::historySize() {
  std::lock_guard lock(mutex_);
  return history.size();
}

void historyListener::closeConnections() {
  // Take the live connections under the mutex, then close each on its own
  // strand (a socket is not thread-safe) and wait until all are closed.
  std::vector<std::shared_ptr<ServerConn>> live;
  {
    std::lock_guard lock(mutex_);
    connectionsClosed_ = true;
    for (auto& weak : history) {
      if (auto conn = weak.lock()) live.push_back(std::move(conn));
    }
  }
  if (live.empty()) return;
  for (auto& conn : live) platform::requireNotOnIoThread(conn->executor(), "proxy: closing client connections");
  auto remaining = std::make_shared<std::atomic<std::size_t>>(live.size());
  auto allClosed = std::make_shared<std::promise<void>>();
  auto done = allClosed->get_future();
  for (auto& conn : live) {
    conn->close([remaining, allClosed] {
      if (--*remaining == 0) allClosed->set_value();
    });
  }
  done.wait();
}

// ---------------------------------------------------------------------------
// VarnelProxy

VarnelProxy::VarnelProxy(std::shared_ptr<http::ProxyEngine> engine) : proxy(std::move(engine)) {}

std::shared_ptr<http::ProxyEngine> VarnelProxy::currentProxy() const {
  std::lock_guard lock(mutex_);
  return proxy;
}

void VarnelProxy::setProxy(std::shared_ptr<http::ProxyEngine> engine) {
  std::shared_ptr<http::ProxyEngine> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(proxy, std::move(engine));
}

std::shared_ptr<historyListener> VarnelProxy::currentListener() const {
  std::lock_guard lock(mutex_);
  return Listener;
}

void VarnelProxy::setListener(std::shared_ptr<historyListener> listener) {
  std::lock_guard lock(mutex_);
  Listener = std::move(listener);
}

void VarnelProxy::CloseClientConnections() {
  if (auto listener = currentListener()) listener->closeConnections();
}

// ---------------------------------------------------------------------------
// The loop

std::shared_ptr<http::ProxyEngine> NewVarnelHttpProxy() {
  auto engine = std::make_shared<http::ProxyEngine>();
  engine->onRequest(handleHttp);
  engine->onConnect(handleHttps);
  return engine;
}

std::shared_ptr<VarnelProxy> makeVarnelProxy(std::shared_ptr<http::ProxyEngine> engine) {
  return std::make_shared<VarnelProxy>(std::move(engine));
}

std::shared_ptr<http::Listener> newListener(asio::io_context& ioc, platform::IoThreads* spread) {
  auto listener = http::TcpListener::listen(ioc, ":" + proxyPort(), spread);
  if (!listener) {
    platform::printLine("Listener error: " + listener.error().message());
    return nullptr;
  }
  return *listener;
}

void closeServer(VarnelProxy& vp) {
  // Work on the listener current now, even if the loop installs the next one
  // while we close.
  auto listener = vp.currentListener();
  if (!listener) return;
  listener->Close();
  listener->closeConnections();
}

std::size_t maxClientConnections(std::uint64_t openFileLimit) {
  // Descriptors kept for the control service's listener and connections.
  constexpr std::uint64_t controlReserve = 64;
  // Without a limit from the OS, still a bound on what clients can make us
  // hold: far more than one machine's browsers open.
  constexpr std::size_t withoutOsLimit = 10000;
  if (openFileLimit == 0) return withoutOsLimit;
  std::uint64_t half = openFileLimit / 2;
  return half > controlReserve ? static_cast<std::size_t>(half - controlReserve) : 1;
}

std::unique_ptr<platform::IoThreads> startIoThreads(const http::ServerOptions& options) {
  // One context per core, each run by one thread; connections are spread
  // over them and stay on theirs. Socket records for a burst of a couple of
  // thousand tunnels (two sockets each) are made up front; the sockets that
  // make them take descriptors for a moment, so never more than a quarter
  // of what the process may open.
  constexpr std::size_t burstSockets = 4096;
  std::size_t reservedSockets = std::min(burstSockets, options.maxConnections / 2);
  return std::make_unique<platform::IoThreads>(std::thread::hardware_concurrency(), reservedSockets);
}

void serveLoop(VarnelProxy& vp, std::stop_token stop, http::ServerOptions options) {
  auto io = startIoThreads(options);
  serveLoop(vp, *io, stop, options);
  io->stop();
}

void serveLoop(VarnelProxy& vp, platform::IoThreads& io, std::stop_token stop, http::ServerOptions options) {
  using namespace std::chrono_literals;
  asio::io_context& ioc = io.first();

  // A port that cannot be opened (taken, most often) is tried again after a
  // pause that grows from the first to the longest: soon enough to serve
  // once it is free, rarely enough not to fill the log.
  constexpr std::chrono::milliseconds firstListenPause = 100ms;
  constexpr std::chrono::milliseconds longestListenPause = 5s;

  http::Server server(options);
  std::chrono::milliseconds pause = firstListenPause;

  // A stop closes the current server and wakes a pause. One callback serves
  // the whole loop, and the loop does not end before that callback has
  // returned: destroying a stop_callback while it runs on another thread
  // waits on a semaphore of the standard library, and MinGW's (GCC 12,
  // without futexes) can miss that wake-up and wait for ever.
  std::mutex stopMutex;
  std::condition_variable stopChanged;
  bool stopped = false;  // the callback has done its work
  std::stop_callback onStop(stop, [&] {
    closeServer(vp);
    std::lock_guard lock(stopMutex);
    stopped = true;
    stopChanged.notify_all();
  });

  while (!stop.stop_requested()) {
    auto listener = newListener(ioc, &io);
    if (!listener) {
      // Never serve without a listener: try again after a growing pause.
      std::unique_lock lock(stopMutex);
      stopChanged.wait_for(lock, pause, [&] { return stopped; });
      pause = std::min(pause * 2, longestListenPause);
      continue;
    }
    pause = firstListenPause;
    auto current = std::make_shared<historyListener>(std::move(listener));
    vp.setListener(current);
    // A stop whose callback ran before this listener was in place would
    // leave it open.
    if (stop.stop_requested()) closeServer(vp);

    std::promise<void> ended;
    auto servingEnded = ended.get_future();
    asio::co_spawn(current->executor(), server.serve(current, vp.currentProxy()),
                   [&ended](std::exception_ptr e, http::error_code) {
                     // Not expected; the loop goes on with a new listener.
                     if (e) platform::logLine("http: accepting ended by an exception");
                     ended.set_value();
                   });
    servingEnded.wait();
    vp.setProxy(NewVarnelHttpProxy());
  }
  {
    // The loop ends only on a stop, whose callback has run or is running.
    std::unique_lock lock(stopMutex);
    stopChanged.wait(lock, [&] { return stopped; });
  }

  // Leave nothing running on the contexts before they go.
  closeServer(vp);
  server.closeConnections();
  vp.setListener(nullptr);
  vp.setProxy(NewVarnelHttpProxy());
}

void proxyLoop(VarnelProxy& vp, platform::IoThreads& io, http::ServerOptions options) {
  serveLoop(vp, io, std::stop_token(), options);
  // A default stop token never asks to stop; serveLoop does not come back.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace proxy
