// The control client: calls remote methods over one connection, from any
// number of threads at once, and hands each caller its own reply.
//
//   auto client = control::Client::dial("127.0.0.1:9090");
//   if (!client) ...;                  // client.error(): the connect error, unchanged
//   bool reply = false;
//   platform::Error err = (*client)->call("VarnelProxy.BlockSites", sites, reply);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "control/bytes/transport.h"
#include "control/calls/headers.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "control/types/types.h"
#include "platform/error.h"

namespace control {

class Client;

struct ClientOptions {
  // A call that has no reply this long after it began fails with a time-out
  // (code kTimeout); zero lets calls wait as long as it takes. When the
  // request is still being written, or its reply being read, at that moment,
  // the connection is closed as well: its state is then unknown.
  std::chrono::milliseconds callTimeout{0};
};

class Client {
 public:
  // Connects to "host:port" and starts the client; nothing is sent until the
  // first call. A failure to connect is returned unchanged.
  // A thread that cannot be started is reported the same way.
  static platform::Result<std::shared_ptr<Client>> dial(std::string_view address, ClientOptions options = {});
  // Starts a client on a connected transport (a pipe in tests), encoding with
  // the ids of `registry`. Throws std::system_error when its threads cannot be
  // started.
  static std::shared_ptr<Client> start(std::unique_ptr<Transport> transport,
                                       TypeRegistry& registry = TypeRegistry::processWide(),
                                       ClientOptions options = {});

  // Closes the connection if close() has not, and waits for the threads.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its reply. On success `reply` holds the
  // reply value. Errors: "connection is shut down" (code kShutdown) once the
  // client is closing or its connection has ended; the server's error text
  // exactly (code kServerError, `reply` untouched); "reading body ..." when
  // the reply does not decode into `reply`; "unexpected EOF" when the
  // connection ends while the call waits; the transport's own write error;
  // a time-out (code kTimeout) past the options' call time-out.
  template <class Arg, class Reply>
  platform::Error call(std::string_view serviceMethod, const Arg& argument, Reply& reply) {
    return call(serviceMethod, typeOf<Arg>(), &argument, typeOf<Reply>(), &reply);
  }
  platform::Error call(std::string_view serviceMethod, const Type& argumentType, const void* argument,
                       const Type& replyType, void* reply);

  // Marks the client closing and closes the connection; calls still waiting
  // fail with "connection is shut down". A second close returns that error.
  platform::Error close();

 private:
  struct PendingCall;
  using Clock = std::chrono::steady_clock;
  Client(std::unique_ptr<Transport> transport, TypeRegistry& registry, ClientOptions options);
  void readReplies();
  void watchDeadlines();
  void expire(PendingCall& call);  // under stateMutex_
  platform::Error timeoutError(std::string_view serviceMethod) const;

  const ClientOptions options_;
  std::unique_ptr<Transport> transport_;
  // The writing side is used under requestMutex_ only; the decoder by the
  // reader thread only. Neither has a lock of its own.
  BufferedWriter out_;
  Encoder encoder_;
  Decoder decoder_;

  // Held while one request is written and flushed; taken before stateMutex_.
  // A flag under a mutex rather than a timed mutex, whose timed lock
  // ThreadSanitizer cannot follow.
  class RequestLock {
   public:
    void lock() {
      std::unique_lock lock(mutex_);
      free_.wait(lock, [this] { return !held_; });
      held_ = true;
    }
    bool tryLockUntil(Clock::time_point deadline) {
      std::unique_lock lock(mutex_);
      if (!free_.wait_until(lock, deadline, [this] { return !held_; })) return false;
      held_ = true;
      return true;
    }
    void unlock() {
      {
        std::lock_guard lock(mutex_);
        held_ = false;
      }
      free_.notify_one();
    }

   private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
  };
  RequestLock requestMutex_;
  RequestHeader request_;

  // Guards everything below it; every call is completed under it.
  std::mutex stateMutex_;
  std::uint64_t nextSeq_ = 0;
  std::map<std::uint64_t, std::shared_ptr<PendingCall>> pending_;
  bool closing_ = false;
  bool shutDown_ = false;
  // The calls with a deadline, oldest first: every call has the same time-out,
  // so deadlines come in the order in which calls began.
  std::deque<std::shared_ptr<PendingCall>> deadlines_;
  std::condition_variable deadlineAdded_;
  bool stopWatching_ = false;
  // The call whose request is being written.
  std::uint64_t writingSeq_ = 0;
  bool writing_ = false;

  std::thread reader_;
  std::thread watcher_;
};

}  // namespace control
