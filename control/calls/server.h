// The control server: a table of services whose remote methods are published
// by name, and the request loop that answers the calls of each connection.
// A connection is a coroutine task of the server on the connection's
// executor; its calls are tasks of the connection, answered as they finish
// through one writer. No thread is started per connection or per call: the
// few worker threads for methods that block are started with the server.
//
//   control::Service service("VarnelProxy");
//   service.addAsyncMethod<control::TextList, bool>(
//       "BlockSites", [&](control::TextList& sites, bool& reply) -> boost::asio::awaitable<platform::Error> {
//         ...;
//         reply = true;
//         co_return platform::Error();
//       });
//   service.addOtherOperation("CloseClientConnections", 1);
//   server.registerService(std::move(service));
//   ...
//   server.serve(control::tcpConnection(std::move(socket)));  // for each accepted socket
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/bytes/connection.h"
#include "control/calls/headers.h"
#include "control/codec/values.h"
#include "platform/error.h"

namespace control {

namespace detail {

// Runs `f` on `workers` and resumes the awaiting task on its own executor
// with what `f` returned, or rethrows what it threw.
template <class F>
boost::asio::awaitable<platform::Error> onWorkers(boost::asio::any_io_executor workers, F f) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, platform::Error)>(
      [](auto handler, boost::asio::any_io_executor workers, F f) {
        auto back = boost::asio::get_associated_executor(handler);
        auto work = boost::asio::make_work_guard(back);
        boost::asio::post(workers, [f = std::move(f), handler = std::move(handler), back, work = std::move(work)]() mutable {
          std::exception_ptr thrown;
          platform::Error result;
          try {
            result = f();
          } catch (...) {
            thrown = std::current_exception();
          }
          boost::asio::post(back, [handler = std::move(handler), thrown, result = std::move(result)]() mutable {
            std::move(handler)(thrown, std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(workers), std::move(f));
}

}  // namespace detail

// One call of a remote method: a fresh argument for the decoder, a reply slot
// holding the zero value, and the operation.
class MethodCall {
 public:
  virtual ~MethodCall() = default;
  virtual const Type& argumentType() const = 0;
  virtual void* argument() = 0;
  virtual const Type& replyType() const = 0;
  virtual const void* reply() const = 0;
  // Runs the method, on the calling task's executor; a method that blocks
  // runs on `workers` and the task waits for it there.
  virtual boost::asio::awaitable<platform::Error> run(boost::asio::any_io_executor workers) = 0;
};

class Method {
 public:
  virtual ~Method() = default;
  virtual std::unique_ptr<MethodCall> newCall() const = 0;
};

// A named service and its remote methods. Build it, then hand it to
// Server::registerService.
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  // Publishes a remote method that blocks, or may run long: it receives the
  // decoded argument and a reply slot that starts as Reply{}, and returns an
  // error. The reply slot's value goes back when the error is empty, the
  // error's text otherwise. It runs on the server's worker threads, several
  // at once, so `fn` must be safe for that.
  template <class Arg, class Reply, class Fn>
  Service& addMethod(std::string name, Fn fn) {
    methods_[std::move(name)] = std::make_shared<Impl<Arg, Reply, false>>(std::move(fn));
    return *this;
  }

  // Publishes a remote method that awaits what it waits for: `fn` returns
  // boost::asio::awaitable<platform::Error>, and runs on the connection's
  // executor, so it must not block (it hands what blocks to
  // Server::workers()). It may take the argument apart: it is the call's own.
  template <class Arg, class Reply, class Fn>
  Service& addAsyncMethod(std::string name, Fn fn) {
    methods_[std::move(name)] = std::make_shared<Impl<Arg, Reply, true>>(std::move(fn));
    return *this;
  }

  // Names a public operation of the service object that is not a remote
  // method; registration reports it with one log line. `inputCount` counts its
  // inputs, the object itself included.
  Service& addOtherOperation(std::string name, int inputCount) {
    others_.emplace_back(std::move(name), inputCount);
    return *this;
  }

  const std::string& name() const { return name_; }

 private:
  friend class Server;

  template <class Arg, class Reply, bool Async>
  class Impl final : public Method {
   public:
    using Fn = std::conditional_t<Async, std::function<boost::asio::awaitable<platform::Error>(Arg&, Reply&)>,
                                  std::function<platform::Error(const Arg&, Reply&)>>;
    explicit Impl(Fn fn) : fn_(std::move(fn)) {}
    std::unique_ptr<MethodCall> newCall() const override { return std::make_unique<Call>(fn_); }

   private:
    class Call final : public MethodCall {
     public:
      explicit Call(const Fn& fn) : fn_(fn) {}
      const Type& argumentType() const override { return typeOf<Arg>(); }
      void* argument() override { return &arg_; }
      const Type& replyType() const override { return typeOf<Reply>(); }
      const void* reply() const override { return &reply_; }
      boost::asio::awaitable<platform::Error> run(boost::asio::any_io_executor workers) override {
        if constexpr (Async) {
          co_return co_await fn_(arg_, reply_);
        } else {
          co_return co_await detail::onWorkers(std::move(workers), [this] { return fn_(arg_, reply_); });
        }
      }

     private:
      const Fn& fn_;
      Arg arg_{};
      Reply reply_{};
    };
    Fn fn_;
  };

  std::string name_;
  std::map<std::string, std::shared_ptr<const Method>> methods_;
  std::vector<std::pair<std::string, int>> others_;
};

// Connections served at once. A controller keeps one open for as long as it
// runs; thousands are far beyond what one machine's controllers open, and
// each idle one costs a few KiB and a descriptor.
inline constexpr std::size_t kMaxControlConnections = 4096;
// Memory for the messages being read and the arguments decoded from them,
// for all connections together, counted as twice the size of each message
// beyond a read buffer until its call has finished: room for two calls of
// the largest message at once, where a flood of large calls would otherwise
// hold as much as its peers send.
inline constexpr std::size_t kDecodingMemory = std::size_t{256} << 20;

// What the server allows one connection, and all of them together. The
// defaults are the program's; tests shorten the time-out and narrow the
// bounds.
struct ServerOptions {
  // Calls of one connection in progress at once: decoded and waiting,
  // running, or with a reply not yet written. While this many are, the
  // connection's next request is not read, so a client that pipelines calls
  // without reading the replies is held back by TCP; nothing is dropped.
  std::size_t callsPerConnection = 64;
  // Worker threads for the methods that block, shared by every connection
  // and started with the server: the bound on how many such methods run at
  // once.
  std::size_t callThreads = 8;
  // A request message that has begun to arrive, and a reply that has begun
  // to be written, must be done within this, or the connection is closed.
  // Between messages a connection may be idle for as long as it likes: a
  // polling controller keeps one for hours. Zero turns the time-out off.
  std::chrono::milliseconds messageTimeout = std::chrono::seconds(60);
  // Beyond this many connections, a new one is closed at once.
  std::size_t maxConnections = kMaxControlConnections;
  // See kDecodingMemory; a message waits (its time-out running) for its
  // share.
  std::size_t decodingMemory = kDecodingMemory;
  DecodeLimits limits = {.message = kMaxControlMessage};
};

class Server {
 public:
  // Replies are encoded with the ids of `registry`. Starts the worker
  // threads: throws std::system_error when one cannot be started (a
  // start-up error), after ending those that did.
  explicit Server(TypeRegistry& registry = TypeRegistry::processWide(), ServerOptions options = {});
  // Ends every connection and waits for their tasks, then stops the worker
  // threads. Not on an I/O thread of the connections (checked).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Enters the service in the table under its name, after logging one line
  // "method <name> has wrong number of ins: <n>" per other operation. Fails
  // when the name is taken or the service has no remote method.
  platform::Error registerService(Service service);

  // Any thread. Serves the connection as a task of the server, on the
  // connection's executor, until a request header fails to arrive or to
  // decode; then closes it, lets its calls in progress finish (their replies
  // are dropped) and ends. Calls run as tasks of the connection and each
  // reply goes out when its call finishes, so replies may overtake each
  // other. Returns at once: false when the connection was closed unserved
  // because the server serves as many as it may (logged once until one
  // ends). `ended` (may be empty) runs on the connection's executor once its
  // task has ended.
  bool serve(std::unique_ptr<Connection> connection, std::function<void()> ended = {});

  // Connections being served.
  std::size_t servedConnections() const;

  // Any thread but an I/O thread of the connections (checked). Ends every
  // connection, its calls included, and returns once all their tasks have
  // ended. The server serves again afterwards.
  void closeConnections();

  // The worker threads' executor, for an awaitable method's blocking parts.
  boost::asio::any_io_executor workers();

 private:
  struct State;
  class Conn;
  std::shared_ptr<State> state_;
};

}  // namespace control
