// The serving loop of the proxy port: the port's socket, opened once and
// kept, served by one pass after another with a fresh engine each; each
// pass's view of the socket with its connection history; and the restart
// that the control service triggers, blocking or as a coroutine.
#include "proxy/serving.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/duration.h"
#include "platform/log.h"
#include "platform/os.h"
#include "proxy/hooks.h"

namespace proxy {

namespace asio = boost::asio;
using http::ServerConn;

// ---------------------------------------------------------------------------
// historyListener

historyListener::historyListener(std::shared_ptr<http::Listener> inner) : inner_(std::move(inner)) {}

asio::awaitable<platform::Result<std::shared_ptr<ServerConn>>> historyListener::Accept() {
  if (closed()) co_return platform::fromCode(asio::error::operation_aborted);
  // Close() runs its cancel on this same executor: either before the check
  // above (which then sees the pass ended) or after this flag is set (and
  // then cancels this accept).
  accepting_ = true;
  auto accepted = co_await inner_->accept();
  accepting_ = false;
  if (!accepted || !*accepted) co_return accepted;
  std::shared_ptr<ServerConn> conn = std::move(*accepted);
  bool lateComer = false;
  bool nextPass = false;
  {
    std::lock_guard lock(mutex_);
    if (ended_) {
      nextPass = true;
    } else if (connectionsClosed_) {
      lateComer = true;
    } else {
      history.push_back(conn);
      index_.emplace(conn.get(), std::prev(history.end()));
    }
  }
  if (nextPass) {
    // Accepted as the pass ended: not ours to serve with the old engine and
    // list, but the client asked in time; the next pass takes it first.
    inner_->giveBack(std::move(conn));
    co_return platform::fromCode(asio::error::operation_aborted);
  }
  // Accepted just before the connections were closed: it must not outlive
  // that close.
  if (lateComer) conn->close();
  co_return conn;
}

void historyListener::Close() {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(ended_, true)) return;
  }
  // The accept pending now, if it belongs to this pass, is cancelled on the
  // acceptor's own executor; one that has already completed is handed on to
  // the next pass by Accept().
  asio::dispatch(inner_->executor(), [self = shared_from_this()] {
    if (self->accepting_) self->inner_->cancelAccept();
  });
}

bool historyListener::closed() {
  std::lock_guard lock(mutex_);
  return ended_;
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

std::vector<std::shared_ptr<ServerConn>> historyListener::takeLive() {
  std::vector<std::shared_ptr<ServerConn>> live;
  std::lock_guard lock(mutex_);
  connectionsClosed_ = true;
  for (auto& weak : history) {
    if (auto conn = weak.lock()) live.push_back(std::move(conn));
  }
  return live;
}

namespace {

// Closes each connection on its own strand (a socket is not thread-safe);
// `done` runs after the last close.
void closeEach(std::vector<std::shared_ptr<ServerConn>> live, std::function<void()> done) {
  if (live.empty()) {
    done();
    return;
  }
  auto remaining = std::make_shared<std::atomic<std::size_t>>(live.size());
  auto allClosed = std::make_shared<std::function<void()>>(std::move(done));
  for (auto& conn : live) {
    conn->close([remaining, allClosed] {
      if (--*remaining == 0) (*allClosed)();
    });
  }
}

}  // namespace

void historyListener::closeConnections(std::function<void()> done) { closeEach(takeLive(), std::move(done)); }

void historyListener::closeConnections() {
  auto live = takeLive();
  for (auto& conn : live) platform::requireNotOnIoThread(conn->executor(), "proxy: closing client connections");
  auto allClosed = std::make_shared<std::promise<void>>();
  auto done = allClosed->get_future();
  closeEach(std::move(live), [allClosed] { allClosed->set_value(); });
  done.wait();
}

// ---------------------------------------------------------------------------
// VarnelProxy

VarnelProxy::VarnelProxy(BlockRules& rules, blockpage::Blockpage& page, std::shared_ptr<http::Resolver> resolver,
                         std::string port)
    : rules_(rules), page_(page), resolver_(std::move(resolver)), port_(std::move(port)) {
  proxy = NewVarnelHttpProxy();
}

std::shared_ptr<http::ProxyEngine> VarnelProxy::NewVarnelHttpProxy() const {
  auto engine = std::make_shared<http::ProxyEngine>(http::ProxyEnv::fromEnvironment(), http::EngineOptions{},
                                                    resolver_);
  // The hooks hold the state by reference: its owner outlives every engine.
  engine->onRequest([&rules = rules_, &page = page_](boost::beast::http::request_header<>& request,
                                                     const http::RequestTarget& target, http::ProxyCtx& ctx) {
    return handleHttp(rules, page, request, target, ctx);
  });
  engine->onConnect([&rules = rules_](const http::HostPort& target, http::ProxyCtx& ctx) {
    return handleHttps(rules, target, ctx);
  });
  return engine;
}

std::string VarnelProxy::proxyPort() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void VarnelProxy::setProxyPort(std::string port) {
  std::lock_guard lock(mutex_);
  port_ = std::move(port);
}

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

std::shared_ptr<http::Listener> newListener(const VarnelProxy& vp, asio::io_context& ioc,
                                            platform::IoThreads* spread) {
  auto listener = http::TcpListener::listen(ioc, ":" + vp.proxyPort(), spread);
  if (!listener) {
    platform::printLine("Listener error: " + listener.error().message());
    return nullptr;
  }
  return *listener;
}

void closeServer(VarnelProxy& vp) {
  // Work on the pass current now, even if the loop starts the next one
  // while we close.
  auto listener = vp.currentListener();
  if (!listener) return;
  listener->Close();
  listener->closeConnections();
}

namespace {

// Resumes the awaiting coroutine on its own executor once every connection
// recorded by `listener` is closed: the last close posts the resumption
// there, and the executor is kept busy meanwhile so that its context does
// not run out of work. A plain function whose result the coroutine awaits:
// GCC 12 destroys some temporaries of a co_await expression twice, the
// captures of a lambda written in it among them.
asio::awaitable<void> connectionsClosed(const std::shared_ptr<historyListener>& listener) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [listener](auto handler) {
        using Handler = decltype(handler);
        struct Waiting {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        auto work = asio::make_work_guard(handler);
        auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler), std::move(work)});
        listener->closeConnections([waiting] {
          asio::post(std::move(waiting->handler));
          waiting->work.reset();
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> restartProxy(VarnelProxy& vp) {
  std::shared_ptr<historyListener> listener = vp.currentListener();
  if (!listener) co_return;
  listener->Close();
  co_await connectionsClosed(listener);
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
  // One context per core the process may run on, each run by one thread;
  // connections are spread over them and stay on theirs. Socket records for
  // a burst of a couple of thousand tunnels (two sockets each) are made up
  // front; the sockets that make them take descriptors for a moment, so
  // never more than a quarter of what the process may open.
  constexpr std::size_t burstSockets = 4096;
  std::size_t reservedSockets = std::min(burstSockets, options.maxConnections / 2);
  return std::make_unique<platform::IoThreads>(platform::usableCores(), reservedSockets);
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
  platform::GrowingPause pause(firstListenPause, longestListenPause);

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

  // The proxy port, opened once and served by every pass: a restart that
  // closed it would refuse connections until it was open again, and leave
  // the port free for any other program to take in between.
  std::shared_ptr<http::Listener> port;
  while (!stop.stop_requested()) {
    if (!port) {
      port = newListener(vp, ioc, &io);
      if (!port) {
        // Never serve without a listener: try again after a growing pause.
        std::unique_lock lock(stopMutex);
        stopChanged.wait_for(lock, pause.next(), [&] { return stopped; });
        continue;
      }
      pause.reset();
    }
    auto current = std::make_shared<historyListener>(port);
    vp.setListener(current);
    // A stop whose callback ran before this pass was in place would leave
    // it serving.
    if (stop.stop_requested()) closeServer(vp);

    auto ended = std::make_shared<std::promise<platform::Error>>();
    auto servingEnded = ended->get_future();
    asio::co_spawn(current->executor(), server.serve(current, vp.currentProxy()),
                   [ended](std::exception_ptr e, platform::Error error) {
                     // Not expected; the loop goes on with a new socket.
                     if (e) platform::logLine("http: accepting ended by an exception");
                     ended->set_value(e ? platform::fromCode(asio::error::fault) : std::move(error));
                   });
    platform::Error why = servingEnded.get();
    if (!current->closed()) {
      // Not a restart: the socket failed for good. Its pass ends as a
      // restart ends one, so that no connection escapes later restarts, and
      // a new socket takes the port.
      platform::logLine("http: Accept failed: " + why.message() + "; opening the port again");
      current->Close();
      current->closeConnections();
      port->close();
      port.reset();
    }
    vp.setProxy(vp.NewVarnelHttpProxy());
  }
  {
    // The loop ends only on a stop, whose callback has run or is running.
    std::unique_lock lock(stopMutex);
    stopChanged.wait(lock, [&] { return stopped; });
  }

  // Leave nothing running on the contexts before they go.
  closeServer(vp);
  server.closeConnections();
  if (port) port->close();
  vp.setListener(nullptr);
  vp.setProxy(vp.NewVarnelHttpProxy());
}

void proxyLoop(VarnelProxy& vp, platform::IoThreads& io, http::ServerOptions options) {
  serveLoop(vp, io, std::stop_token(), options);
  // A default stop token never asks to stop; serveLoop does not come back.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace proxy
