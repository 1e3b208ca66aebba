// The control server: a table of services whose remote methods are published
// by name, and the request loop that answers the calls of one connection.
//
//   control::Service service("VarnelProxy");
//   service.addMethod<std::vector<std::string>, bool>(
//       "BlockSites", [&](const std::vector<std::string>& sites, bool& reply) {
//         ...;
//         reply = true;
//         return platform::Error();
//       });
//   service.addOtherOperation("CloseClientConnections", 1);
//   server.registerService(std::move(service));
//   ...
//   // a thread of the server's own serves each accepted connection:
//   server.serve(control::makeTcpTransport(std::move(socket)));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/bytes/transport.h"
#include "control/codec/values.h"
#include "platform/error.h"

namespace control {

// One call of a remote method: a fresh argument for the decoder, a reply slot
// holding the zero value, and the operation.
class MethodCall {
 public:
  virtual ~MethodCall() = default;
  virtual const Type& argumentType() const = 0;
  virtual void* argument() = 0;
  virtual const Type& replyType() const = 0;
  virtual const void* reply() const = 0;
  virtual platform::Error run() = 0;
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

  // Publishes a remote method: it receives the decoded argument and a reply
  // slot that starts as Reply{}, and returns an error. The reply slot's value
  // goes back when the error is empty, the error's text otherwise. Calls run on
  // the server's call threads, several at once, so `fn` must be safe for that.
  template <class Arg, class Reply, class Fn>
  Service& addMethod(std::string name, Fn fn) {
    methods_[std::move(name)] = std::make_shared<Impl<Arg, Reply>>(std::move(fn));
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

  template <class Arg, class Reply>
  class Impl final : public Method {
   public:
    using Fn = std::function<platform::Error(const Arg&, Reply&)>;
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
      platform::Error run() override { return fn_(static_cast<const Arg&>(arg_), reply_); }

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

// What the server allows one connection, and all of them together. The
// defaults are the program's; tests shorten the time-out and narrow the
// bounds.
struct ServerOptions {
  // Calls of one connection in progress at once: waiting for a call thread,
  // running, or with a reply not yet written. While this many are, the
  // connection's next request is not read, so a client that pipelines calls
  // without reading the replies is held back by TCP; nothing is dropped.
  std::size_t callsPerConnection = 64;
  // Threads that run calls, shared by every connection: the bound on call
  // concurrency in the process. The proxy applies its calls one at a time
  // anyway; a few threads keep a slow call from holding up the others
  // without letting a flood of calls start threads.
  std::size_t callThreads = 8;
  // A request message that has begun to arrive, and a reply that has begun
  // to be written, must be done within this, or the connection is closed.
  // Between messages a connection may be idle for as long as it likes: a
  // polling controller keeps one for hours. Zero turns the time-out off.
  std::chrono::milliseconds messageTimeout = std::chrono::seconds(60);
  DecodeLimits limits = {};
};

class Server {
 public:
  // Replies are encoded with the ids of `registry`.
  explicit Server(TypeRegistry& registry = TypeRegistry::processWide(), ServerOptions options = {});
  // Closes the connections that serve() took and waits for their threads,
  // then stops the call threads. Connections served by serveConnection()
  // must have ended before.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Enters the service in the table under its name, after logging one line
  // "method <name> has wrong number of ins: <n>" per other operation. Fails
  // when the name is taken or the service has no remote method.
  platform::Error registerService(Service service);

  // Answers the requests of one connection on the calling thread until a
  // request header fails to arrive or to decode; then closes the connection,
  // waits for its calls still in progress (their replies are dropped) and
  // returns. Calls run on the server's call threads and each reply goes out
  // when its call finishes, so replies may overtake each other.
  void serveConnection(Transport& connection);

  // Serves the connection on a thread that the server owns, until it ends
  // or the server is destroyed. When no thread can be started the
  // connection is closed and the error returned; the server goes on.
  platform::Error serve(std::unique_ptr<Transport> connection);

  // The number of connections being served through serve(), for tests.
  std::size_t servedConnections();

 private:
  class CallThreads;
  class Watchdog;
  class Connection;
  struct Served {
    std::unique_ptr<Transport> transport;
    std::thread thread;
  };

  // The method, or the failure text that the reply carries.
  platform::Result<std::shared_ptr<const Method>> lookUp(const std::string& serviceMethod) const;
  void joinFinished();  // under servedMutex_

  TypeRegistry& registry_;
  const ServerOptions options_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Service>, std::less<>> services_;

  std::unique_ptr<CallThreads> callThreads_;
  std::unique_ptr<Watchdog> watchdog_;

  // Connections that serve() took: running, and ended but not yet joined.
  std::mutex servedMutex_;
  std::condition_variable servedEnded_;
  std::list<Served> served_, finished_;
  bool stopping_ = false;
};

}  // namespace control
