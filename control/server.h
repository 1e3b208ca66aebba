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
//   // on the connection's own thread:
//   server.serveConnection(*control::makeTcpTransport(std::move(socket)));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/transport.h"
#include "control/types.h"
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
  // threads of their own, several at once, so `fn` must be safe for that.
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

class Server {
 public:
  // Replies are encoded with the ids of `registry`.
  explicit Server(TypeRegistry& registry = TypeRegistry::processWide()) : registry_(registry) {}

  // Enters the service in the table under its name, after logging one line
  // "method <name> has wrong number of ins: <n>" per other operation. Fails
  // when the name is taken or the service has no remote method.
  platform::Error registerService(Service service);

  // Answers the requests of one connection on the calling thread until a
  // request header fails to arrive or to decode; then closes the connection,
  // waits for the calls still running (their replies are dropped) and
  // returns. Each call runs on a thread of its own and its reply goes out when
  // it finishes, so replies may overtake each other.
  void serveConnection(Transport& connection);

 private:
  std::shared_ptr<const Method> lookUp(const std::string& serviceMethod, std::string& failure) const;

  TypeRegistry& registry_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Service>, std::less<>> services_;
};

}  // namespace control
