// The serving loop of the proxy port and its restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "control/calls/quota.h"
#include "http/proxy_engine.h"
#include "http/server.h"

namespace blockpage {
class Blockpage;
}

namespace proxy {

class BlockRules;

// The proxy listener of one serving pass: a view of the proxy port's
// socket, which every pass shares and which stays open between passes, and
// the history of the client connections this pass accepted that are still
// open (an ended connection leaves it, so a long pass does not grow without
// bound).
class historyListener final : public http::Listener, public std::enable_shared_from_this<historyListener> {
 public:
  explicit historyListener(std::shared_ptr<http::Listener> inner);

  // Accepts from the wrapped listener and records the connection. Once the
  // pass has ended it fails with operation_aborted, and a connection that
  // the wrapped listener returns after the end goes back to it, to be served
  // by the next pass.
  boost::asio::awaitable<platform::Result<std::shared_ptr<http::ServerConn>>> Accept();
  http::tcp::endpoint Addr() const { return inner_->addr(); }
  // Ends this pass: its pending accept is cancelled and no later one
  // succeeds, while the wrapped listener stays open, so that connections
  // arriving meanwhile wait in its backlog for the next pass. The history
  // stays. Any thread; returns at once; closing twice does nothing more.
  void Close();
  // Whether Close() has ended this pass (rather than the socket failing).
  bool closed();
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

  // Closes every recorded connection and returns once they are closed. Any
  // connection accepted afterwards is closed at once. Never on an I/O thread
  // of the connections: it would wait for itself (checked).
  void closeConnections();
  // The same without waiting: `done` runs once every recorded connection is
  // closed, on the thread that closed the last one (at once when none is
  // open). Any thread.
  void closeConnections(std::function<void()> done);
  std::size_t historySize();

  // http::Listener
  boost::asio::awaitable<platform::Result<std::shared_ptr<http::ServerConn>>> accept() override { return Accept(); }
  void close() override { Close(); }
  http::tcp::endpoint addr() const override { return Addr(); }
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  void connectionEnded(const http::ServerConn& conn) override;
  void burstEnded() override { inner_->burstEnded(); }

 private:
  // Marks the history closed and returns its live connections.
  std::vector<std::shared_ptr<http::ServerConn>> takeLive();

  std::shared_ptr<http::Listener> inner_;
  // On the wrapped listener's executor only: an accept of this pass is
  // pending there (a cancel meant for this pass must not reach the next).
  bool accepting_ = false;
  std::mutex mutex_;
  // In the order of acceptance; the index finds an entry when it ends.
  std::list<std::weak_ptr<http::ServerConn>> history;
  std::unordered_map<const http::ServerConn*, std::list<std::weak_ptr<http::ServerConn>>::iterator>
      index_;
  bool connectionsClosed_ = false;
  bool ended_ = false;  // Close() was called
};

// Where the proxy listens unless -port says otherwise.
inline constexpr std::string_view kDefaultProxyPort = "8080";

// The service object of one proxy: its block state and block page (owned by
// start-up, held here by reference), the port it serves, the resolver every
// engine shares, the current proxy engine and the current proxy listener,
// and the turn that control calls take at the block state. The engine and
// listener are replaced by the serving loop and read by other threads, so
// they are only reached through these members. `rules` and `page` must
// outlive this object and its serving loop; two of them in one process are
// two independent proxies.
class VarnelProxy {
 public:
  // Starts with a first engine made by NewVarnelHttpProxy(). Without a
  // resolver, engines dial IP addresses only.
  VarnelProxy(BlockRules& rules, blockpage::Blockpage& page, std::shared_ptr<http::Resolver> resolver = {},
              std::string port = std::string(kDefaultProxyPort));

  VarnelProxy(const VarnelProxy&) = delete;
  VarnelProxy& operator=(const VarnelProxy&) = delete;

  BlockRules& rules() const { return rules_; }
  blockpage::Blockpage& page() const { return page_; }

  // A fresh engine with handleHttp and handleHttps installed over this
  // proxy's block state and page, looking names up with its resolver (so
  // that the host cache is kept across restarts and list changes).
  std::shared_ptr<http::ProxyEngine> NewVarnelHttpProxy() const;

  // The proxy port as text; read by the serving loop at every listener
  // opening.
  std::string proxyPort() const;
  void setProxyPort(std::string port);

  std::shared_ptr<http::ProxyEngine> currentProxy() const;
  void setProxy(std::shared_ptr<http::ProxyEngine> engine);
  // Null until the serving loop has opened its first listener.
  std::shared_ptr<historyListener> currentListener() const;
  void setListener(std::shared_ptr<historyListener> listener);

  // Closes every connection recorded by the current listener.
  void CloseClientConnections();

  // Control calls apply one at a time, each with its whole effect, restart
  // included, done before its reply goes out. The block rules and the block
  // page guard their own state, but the pair "update, then restart" is not
  // one step: without this turn, a BlockSites with the list that a
  // concurrent call has just put in force finds nothing changed and replies
  // while connections accepted under the old list are still open. A call
  // waits for its turn without holding its thread; calls are rare.
  control::Quota& controlTurn() { return controlTurn_; }

 private:
  BlockRules& rules_;
  blockpage::Blockpage& page_;
  const std::shared_ptr<http::Resolver> resolver_;
  control::Quota controlTurn_{1, "a turn at the block state"};
  mutable std::mutex mutex_;
  std::string port_;  // guarded by mutex_
  std::shared_ptr<http::ProxyEngine> proxy;
  std::shared_ptr<historyListener> Listener;
};

// Opens the proxy listener on all IPv4 interfaces at ":" + vp.proxyPort();
// on failure prints "Listener error: <reason>" and returns null.
std::shared_ptr<http::Listener> newListener(const VarnelProxy& vp, boost::asio::io_context& ioc,
                                            platform::IoThreads* spread = nullptr);

// How many client connections the proxy serves at once, given the process's
// open-file limit (0: the OS sets none): half of it, since each client
// connection may need an upstream one, less a reserve of descriptors for the
// control service; 10,000 without a limit.
std::size_t maxClientConnections(std::uint64_t openFileLimit);

// The proxy's I/O threads: one per core, each with its own context, and
// socket records for a burst of connections made up front. Throws
// std::system_error when a thread cannot be started.
std::unique_ptr<platform::IoThreads> startIoThreads(const http::ServerOptions& options);

// The serving loop until `stop` is requested, on `io`'s threads. The proxy
// port is opened once and kept: each pass serves it with a fresh engine
// until a restart ends the pass, and the next pass accepts on the same socket
// (connections that arrive in between wait in its backlog). A port that
// cannot be opened at start is retried after a pause growing from 100 ms to
// 5 s; a socket that fails for good (an accept error that is not temporary)
// is logged, its pass's connections are closed, and a new one is opened on
// the same port. On stop, the current pass and its connections are closed,
// then the port, and the loop returns once every connection has ended; the
// threads go on.
void serveLoop(VarnelProxy& vp, platform::IoThreads& io, std::stop_token stop, http::ServerOptions options = {});
// The same on I/O threads of its own, stopped at the end.
void serveLoop(VarnelProxy& vp, std::stop_token stop, http::ServerOptions options = {});

// Serves the proxy port for ever on the calling thread; never returns.
[[noreturn]] void proxyLoop(VarnelProxy& vp, platform::IoThreads& io, http::ServerOptions options = {});

// Restarts the proxy: ends the current pass (its accepting stops; the port
// stays open) and closes every connection that pass accepted, tunnels
// included; returns once those closes are done. Not on an I/O thread of the
// proxy (checked): a coroutine there awaits restartProxy() instead.
void closeServer(VarnelProxy& vp);

// The same restart for a coroutine: it does not block its thread, and it
// resumes on the coroutine's executor once every connection of the ended
// pass is closed.
boost::asio::awaitable<void> restartProxy(VarnelProxy& vp);

}  // namespace proxy
