// The control client: calls remote methods over one connection, from any
// number of tasks or threads at once, and hands each caller its own reply.
// Its reader and writer are coroutine tasks on the connection's executor;
// each call's deadline is a timer of its own there.
//
//   platform::IoThreads io(1);
//   auto client = control::Client::dial(io.first().get_executor(), "127.0.0.1:9090");
//   if (!client) ...;                  // client.error(): the connect error, unchanged
//   bool reply = false;
//   platform::Error err = (*client)->call("VarnelProxy.BlockSites", sites, reply);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/bytes/connection.h"
#include "control/calls/headers.h"
#include "control/codec/values.h"
#include "control/types/types.h"
#include "platform/error.h"

namespace control {

struct ClientOptions {
  // A call that has no reply this long after it began fails with a time-out
  // (code kTimeout); zero lets calls wait as long as it takes. When the
  // request is still waiting to be written, or its reply is being read, at
  // that moment, the connection is closed as well: nothing after it could
  // get through.
  std::chrono::milliseconds callTimeout{0};
  DecodeLimits limits = {.message = kMaxControlMessage};
};

class Client {
 public:
  // Connects to "host:port" and starts the client on `ex`, an executor that
  // runs its work in order (a strand, or a context with one thread). A
  // failure to connect is returned unchanged.
  static boost::asio::awaitable<platform::Result<std::shared_ptr<Client>>> asyncDial(boost::asio::any_io_executor ex,
                                                                                     std::string address,
                                                                                     ClientOptions options = {});
  // The same, waiting on a thread that does not run `ex` (checked).
  static platform::Result<std::shared_ptr<Client>> dial(boost::asio::any_io_executor ex, std::string_view address,
                                                        ClientOptions options = {});
  // Starts a client on a connected connection (an in-memory one in tests),
  // on its executor, encoding with the ids of `registry`.
  static std::shared_ptr<Client> start(std::unique_ptr<Connection> connection,
                                       TypeRegistry& registry = TypeRegistry::processWide(),
                                       ClientOptions options = {});

  // Closes the connection if close() has not, and, unless it runs on the
  // client's own executor, waits for the client's tasks to end.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its reply; the caller resumes on its own
  // executor. On success `reply` holds the reply value. Errors: "connection
  // is shut down" (code kShutdown) once the client is closing or its
  // connection has ended; the server's error text exactly (code
  // kServerError, `reply` untouched); "reading body ..." when the reply does
  // not decode into `reply`; "unexpected EOF" when the connection ends while
  // the call waits; the transport's own write error; a time-out (code
  // kTimeout) past the options' call time-out.
  template <class Arg, class Reply>
  boost::asio::awaitable<platform::Error> asyncCall(std::string_view serviceMethod, const Arg& argument,
                                                    Reply& reply) {
    return asyncCall(serviceMethod, typeOf<Arg>(), &argument, typeOf<Reply>(), &reply);
  }
  boost::asio::awaitable<platform::Error> asyncCall(std::string_view serviceMethod, const Type& argumentType,
                                                    const void* argument, const Type& replyType, void* reply);

  // The same, waiting on a thread that does not run the client's executor
  // (checked): a controller's main thread, a test.
  template <class Arg, class Reply>
  platform::Error call(std::string_view serviceMethod, const Arg& argument, Reply& reply) {
    return call(serviceMethod, typeOf<Arg>(), &argument, typeOf<Reply>(), &reply);
  }
  platform::Error call(std::string_view serviceMethod, const Type& argumentType, const void* argument,
                       const Type& replyType, void* reply);

  // Any thread. Marks the client closing and closes the connection; calls
  // still waiting fail with "connection is shut down". A second close
  // returns that error.
  platform::Error close();

  boost::asio::any_io_executor executor() const;

 private:
  struct State;
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace control
