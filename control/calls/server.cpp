// The control server: service table, request loop and the writer that sends
// each connection's replies. The call threads and the watchdog that it shares
// between connections are in server_workers.h.
#include "control/calls/server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "control/calls/headers.h"
#include "control/calls/server_workers.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "control/errors.h"
#include "platform/log.h"

namespace control {

namespace {

// Reply storage beyond this is given back once written.
constexpr std::size_t kKeptReplyStorage = 64 * 1024;

// Appends encoded messages to the replies waiting to be written.
class QueueSink final : public Sink {
 public:
  explicit QueueSink(std::vector<std::uint8_t>& out) : out_(out) {}
  platform::Error write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace

// --- one connection -------------------------------------------------------------

// The request loop runs on the thread that serves the connection; replies
// are queued by whoever finishes a call and written by the connection's own
// writer thread, so that call threads never wait on a client that does not
// read. A call holds one of the connection's places from the moment its
// request is read until its reply is written or dropped.
class Server::Connection {
 public:
  Connection(Server& server, Transport& transport)
      : server_(server),
        transport_(transport),
        decoder_(transport, server.options_.limits),
        sink_(queued_),
        encoder_(sink_, server.registry_) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run();

 private:
  class Call;

  void close() {
    std::call_once(closed_, [this] { transport_.close(); });
  }
  void takePlace() {
    std::lock_guard lock(mutex_);
    ++inProgress_;
  }
  // Queues one reply (header and body, or the empty record when `failure`
  // is set) and gives the call's place back once it is written or dropped.
  void reply(std::string_view serviceMethod, std::uint64_t seq, std::string_view failure, const Type* bodyType,
             const void* body) noexcept;
  void writeReplies();

  Server& server_;
  Transport& transport_;
  Decoder decoder_;  // used by run() only, on the connection's thread

  std::mutex mutex_;
  std::condition_variable placeFree_, repliesQueued_;
  std::vector<std::uint8_t> queued_;  // encoded replies not yet written
  QueueSink sink_;
  Encoder encoder_;                   // used under mutex_
  std::size_t inProgress_ = 0;
  std::size_t queuedReplies_ = 0;
  bool ended_ = false;           // the request loop has ended: replies are dropped
  bool writeFailed_ = false;     // replies are dropped; the loop sees the end at its next read
  bool closeAfterWrite_ = false;
  bool stopWriter_ = false;

  std::once_flag closed_;
  std::atomic<std::int64_t> writingSince_{0};
  std::thread writer_;
  std::optional<Watchdog::Handle> watched_;
};

class Server::Connection::Call final : public CallJob {
 public:
  Call(Connection& conn, std::shared_ptr<const Method> method, std::unique_ptr<MethodCall> call,
       std::string serviceMethod, std::uint64_t seq)
      : conn_(conn), method_(std::move(method)), call_(std::move(call)), serviceMethod_(std::move(serviceMethod)),
        seq_(seq) {}
  // A call that was never answered (it could not be queued) still gives
  // its place back, with a failed reply.
  ~Call() override {
    if (!answered_) fail("rpc: call " + serviceMethod_ + " was not run");
  }

  const std::string& name() const override { return serviceMethod_; }

  void run() override {
    platform::Error e = call_->run();
    answered_ = true;
    if (!e) {
      conn_.reply(serviceMethod_, seq_, {}, &call_->replyType(), call_->reply());
    } else {
      // An error without text would read as success at the caller.
      conn_.reply(serviceMethod_, seq_, e.message().empty() ? "rpc: method failed without an error text" : e.message(),
                  nullptr, nullptr);
    }
  }

  void fail(std::string_view text) noexcept override {
    answered_ = true;
    conn_.reply(serviceMethod_, seq_, text, nullptr, nullptr);
  }

 private:
  Connection& conn_;
  std::shared_ptr<const Method> method_;  // keeps the method alive while it runs
  std::unique_ptr<MethodCall> call_;
  std::string serviceMethod_;
  std::uint64_t seq_;
  bool answered_ = false;
};

void Server::Connection::run() {
  try {
    writer_ = std::thread([this] {
      try {
        writeReplies();
      } catch (...) {
        logTaskEnd("reply writer", std::current_exception());
        close();
      }
    });
  } catch (const std::system_error& e) {
    platform::logLine(std::string("rpc: cannot start a thread for the connection's replies: ") + e.what());
    return;
  }
  if (server_.watchdog_) {
    Watchdog::Handle handle;
    if (auto e = server_.watchdog_->add({&transport_, &decoder_, &writingSince_}, handle)) {
      platform::logLine(e.message());
      return;
    }
    watched_ = handle;
  }

  const std::size_t places = std::max<std::size_t>(server_.options_.callsPerConnection, 1);
  RequestHeader request;
  for (;;) {
    {
      // With every place taken the next request stays unread, and TCP holds
      // the client back.
      std::unique_lock lock(mutex_);
      placeFree_.wait(lock, [&] { return inProgress_ < places; });
    }
    request.serviceMethod.clear();
    request.seq = 0;
    if (decoder_.decode(request)) break;

    auto method = server_.lookUp(request.serviceMethod);
    if (!method) {
      // The failure that counts is the lookup's, unless the stream is done.
      if (decoder_.skip().is(kLimit)) break;
      takePlace();
      reply(request.serviceMethod, request.seq, method.error().message(), nullptr, nullptr);
      continue;
    }
    std::unique_ptr<MethodCall> call = (*method)->newCall();
    if (auto e = decoder_.decode(&call->argumentType(), call->argument())) {
      if (e.is(kLimit)) break;  // the stream went past its limits: the connection ends
      takePlace();
      reply(request.serviceMethod, request.seq, e.message(), nullptr, nullptr);
      continue;
    }
    std::unique_ptr<CallJob> job =
        std::make_unique<Call>(*this, std::move(*method), std::move(call), request.serviceMethod, request.seq);
    takePlace();
    if (auto e = server_.callThreads_->submit(job)) job->fail(e.message());
  }
}

Server::Connection::~Connection() {
  close();
  std::unique_lock lock(mutex_);
  ended_ = true;
  // Replies not yet written are dropped. Calls still running finish first,
  // since they answer through this connection.
  queued_.clear();
  inProgress_ -= queuedReplies_;
  queuedReplies_ = 0;
  placeFree_.wait(lock, [&] { return inProgress_ == 0; });
  stopWriter_ = true;
  repliesQueued_.notify_all();
  lock.unlock();
  if (writer_.joinable()) writer_.join();
  if (watched_) server_.watchdog_->remove(*watched_);
}

void Server::Connection::reply(std::string_view serviceMethod, std::uint64_t seq, std::string_view failure,
                               const Type* bodyType, const void* body) noexcept {
  std::lock_guard lock(mutex_);
  if (ended_ || writeFailed_ || closeAfterWrite_) {
    --inProgress_;
    placeFree_.notify_all();
    return;
  }
  try {
    static const EmptyRecord empty;
    ResponseHeader header{std::string(serviceMethod), seq, std::string(failure)};
    platform::Error e = encoder_.encode(header);
    if (!e) e = failure.empty() ? encoder_.encode(*bodyType, body) : encoder_.encode(empty);
    if (e) {
      // Only a reply too big for a message gets here: what is queued goes
      // out, then the connection closes.
      platform::logLine("rpc: cannot encode reply to " + header.serviceMethod + ": " + e.message());
      closeAfterWrite_ = true;
    }
  } catch (...) {
    // Out of memory while encoding: the connection ends after what is queued.
    closeAfterWrite_ = true;
  }
  ++queuedReplies_;
  repliesQueued_.notify_one();
}

void Server::Connection::writeReplies() {
  std::vector<std::uint8_t> sending;
  std::unique_lock lock(mutex_);
  for (;;) {
    repliesQueued_.wait(lock, [&] { return stopWriter_ || queuedReplies_ != 0; });
    if (queuedReplies_ == 0) return;
    sending.swap(queued_);
    const std::size_t replies = std::exchange(queuedReplies_, 0);
    const bool skip = writeFailed_ || ended_;
    const bool closeAfter = closeAfterWrite_;
    lock.unlock();
    platform::Error e;
    if (!skip && !sending.empty()) {
      writingSince_.store(nowTicks(), std::memory_order_relaxed);
      e = transport_.write(sending);
      writingSince_.store(0, std::memory_order_relaxed);
    }
    if (closeAfter) close();
    sending.clear();
    if (sending.capacity() > kKeptReplyStorage) std::vector<std::uint8_t>().swap(sending);
    lock.lock();
    // A failed write drops this reply and every later one; the request loop
    // notices the broken connection at its next read.
    if (e) writeFailed_ = true;
    inProgress_ -= replies;
    placeFree_.notify_all();
  }
}

// --- the server -------------------------------------------------------------------

Server::Server(TypeRegistry& registry, ServerOptions options)
    : registry_(registry), options_(options), callThreads_(std::make_unique<CallThreads>(options.callThreads)) {
  if (options_.messageTimeout > std::chrono::milliseconds::zero()) {
    watchdog_ = std::make_unique<Watchdog>(options_.messageTimeout);
  }
}

Server::~Server() {
  {
    std::unique_lock lock(servedMutex_);
    stopping_ = true;
    for (Served& s : served_) s.transport->close();
    servedEnded_.wait(lock, [&] { return served_.empty(); });
    joinFinished();
  }
  callThreads_.reset();
  watchdog_.reset();
}

platform::Error Server::registerService(Service service) {
  for (const auto& [name, ins] : service.others_) {
    platform::logLine("method " + name + " has wrong number of ins: " + std::to_string(ins));
  }
  if (service.methods_.empty()) {
    return platform::Error("rpc: service " + service.name_ + " has no remote methods", kRegistration);
  }
  std::unique_lock lock(mutex_);
  if (services_.contains(service.name_)) {
    return platform::Error("rpc: service already defined: " + service.name_, kRegistration);
  }
  std::string name = service.name_;
  services_.emplace(std::move(name), std::make_shared<const Service>(std::move(service)));
  return {};
}

platform::Result<std::shared_ptr<const Method>> Server::lookUp(const std::string& serviceMethod) const {
  auto dot = serviceMethod.rfind('.');
  if (dot == std::string::npos) return platform::Error("rpc: service/method request ill-formed: " + serviceMethod);
  std::string_view serviceName(serviceMethod.data(), dot);
  std::string methodName = serviceMethod.substr(dot + 1);
  std::shared_lock lock(mutex_);
  auto s = services_.find(serviceName);
  if (s == services_.end()) return platform::Error("rpc: can't find service " + serviceMethod);
  auto m = s->second->methods_.find(methodName);
  if (m == s->second->methods_.end()) return platform::Error("rpc: can't find method " + serviceMethod);
  return m->second;
}

void Server::serveConnection(Transport& transport) {
  Connection conn(*this, transport);
  conn.run();
}

platform::Error Server::serve(std::unique_ptr<Transport> connection) {
  std::lock_guard lock(servedMutex_);
  joinFinished();
  if (stopping_) {
    connection->close();
    return platform::Error("rpc: the server is shutting down");
  }
  auto it = served_.emplace(served_.end());
  it->transport = std::move(connection);
  try {
    it->thread = std::thread([this, it] {
      // The one place where an exception that escapes a connection's task is
      // caught: it is logged and ends that connection alone.
      try {
        serveConnection(*it->transport);
      } catch (...) {
        logTaskEnd("connection", std::current_exception());
      }
      // The connection's descriptor goes now, not when the thread is joined
      // at a later accept: with descriptors short, that accept may wait for
      // this very one.
      std::lock_guard ended(servedMutex_);
      it->transport.reset();
      finished_.splice(finished_.end(), served_, it);
      servedEnded_.notify_all();
    });
  } catch (const std::system_error& e) {
    it->transport->close();
    served_.erase(it);
    return platform::Error(std::string("rpc: cannot start a thread for the connection: ") + e.what());
  }
  return {};
}

std::size_t Server::servedConnections() {
  std::lock_guard lock(servedMutex_);
  return served_.size();
}

void Server::joinFinished() {
  for (Served& s : finished_) s.thread.join();
  finished_.clear();
}

}  // namespace control
