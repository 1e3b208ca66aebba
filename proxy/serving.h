// The serving loop of the proxy port and its restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "http/server.h"
#include "http/proxy_engine.h"

namespace proxy {

// The proxy listener of one serving pass: the TCP listener, and the history
// of the client connections it accepted that are still open (an ended
// connection leaves it, so a long pass does not grow without bound).
class historyListener final : public http::Listener {
 public:
  explicit historyListener(std::shared_ptr<http::Listener> inner);

  // Accepts from the wrapped listener and records the connection.
  boost::asio::awaitable<std::pair<http::error_code, std::shared_ptr<http::ServerConn>>> Accept();
  http::tcp::endpoint Addr() const { return inner_->addr(); }
  // Closes the wrapped listener; the history stays.
  void Close() { inner_->close(); }
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

  // Closes every recorded connection and returns once they are closed. Any
  // connection accepted afterwards is closed at once. Never on an I/O thread
  // of the connections: it would wait for itself (checked).
  void closeConnections();
  std::size_t historySize();

  // http::Listener
  boost::asio::awaitable<std::pair<http::error_code, std::shared_ptr<http::ServerConn>>> accept()
      override {
    return Accept();
  }
  void close() override { Close(); }
  http::tcp::endpoint addr() const override { return Addr(); }
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  void connectionEnded(const http::ServerConn& conn) override;
  void burstEnded() override { inner_->burstEnded(); }

 private:
  std::shared_ptr<http::Listener> inner_;
  std::mutex mutex_;
  // In the order of acceptance; the index finds an entry when it ends.
  std::list<std::weak_ptr<http::ServerConn>> history;
  std::unordered_map<const http::ServerConn*, std::list<std::weak_ptr<http::ServerConn>>::iterator>
      index_;
  bool connectionsClosed_ = false;
};

// The one service object of the process: the current proxy engine and the
// current proxy listener. Both are replaced by the serving loop and read by
// other threads, so they are only reached through these members.
class VarnelProxy {
 public:
  explicit VarnelProxy(std::shared_ptr<http::ProxyEngine> engine);

  std::shared_ptr<http::ProxyEngine> currentProxy() const;
  void setProxy(std::shared_ptr<http::ProxyEngine> engine);
  // Null until the serving loop has opened its first listener.
  std::shared_ptr<historyListener> currentListener() const;
  void setListener(std::shared_ptr<historyListener> listener);

  // Closes every connection recorded by the current listener.
  void CloseClientConnections();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<http::ProxyEngine> proxy;
  std::shared_ptr<historyListener> Listener;
};

// A fresh engine with handleHttp and handleHttps installed.
std::shared_ptr<http::ProxyEngine> NewVarnelHttpProxy();

// Makes the service object around a first engine.
std::shared_ptr<VarnelProxy> makeVarnelProxy(std::shared_ptr<http::ProxyEngine> engine);

// Opens the proxy listener on all IPv4 interfaces at ":" + proxyPort(); on
// failure prints "Listener error: <reason>" and returns null.
std::shared_ptr<http::Listener> newListener(boost::asio::io_context& ioc,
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

// The serving loop until `stop` is requested, on `io`'s threads: serve a
// listener until it is closed, then a fresh engine and a new listener. A
// listener that cannot be opened is retried after a pause growing from
// 100 ms to 5 s. On stop, the current listener and its connections are
// closed and the loop returns once every connection has ended; the threads
// go on.
void serveLoop(VarnelProxy& vp, platform::IoThreads& io, std::stop_token stop, http::ServerOptions options = {});
// The same on I/O threads of its own, stopped at the end.
void serveLoop(VarnelProxy& vp, std::stop_token stop, http::ServerOptions options = {});

// Serves the proxy port for ever on the calling thread; never returns.
[[noreturn]] void proxyLoop(VarnelProxy& vp, platform::IoThreads& io, http::ServerOptions options = {});

// Restarts the proxy: closes the current listener and every connection it
// accepted, and returns once those closes are done.
void closeServer(VarnelProxy& vp);

}  // namespace proxy
