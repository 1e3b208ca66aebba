// The control server: service table, and each connection's request loop,
// calls and reply writer as tasks on the connection's executor, with a
// deadline timer per connection for the message being read or written.
#include "control/calls/server.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/bytes/message_reader.h"
#include "control/calls/headers.h"
#include "control/calls/quota.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "control/errors.h"
#include "platform/task_group.h"
#include "platform/io_threads.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/text.h"

namespace control {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Reply storage beyond this is given back once written.
constexpr std::size_t kKeptReplyStorage = 64 * 1024;
// After a call whose message held this much (counted as the server counts
// it, twice the message), free memory goes back to the OS: the allocator
// keeps what such a message leaves, megabytes of it, otherwise.
constexpr std::size_t kReturnMemoryAfter = std::size_t{2} << 20;
// Once a burst of at least this many connections has shrunk to a quarter,
// the memory it freed goes back to the OS, as after a burst of proxy
// connections; fewer hold too little to be worth the walk through the heap.
constexpr std::size_t kTrimAfterBurst = 64;

}  // namespace

struct Server::State {
  State(TypeRegistry& r, const ServerOptions& o)
      : registry(r),
        options(o),
        workers(static_cast<unsigned>(std::max<std::size_t>(o.callThreads, 1))),
        memory(o.decodingMemory, "memory for control messages") {}

  // The method, or the failure text that the reply carries.
  platform::Result<std::shared_ptr<const Method>> lookUp(const std::string& serviceMethod) const;

  TypeRegistry& registry;
  const ServerOptions options;
  platform::WorkerThreads workers;
  Quota memory;
  mutable std::shared_mutex servicesMutex;
  std::map<std::string, std::shared_ptr<const Service>, std::less<>> services;
  platform::TaskGroup connections{"rpc: connection"};
  std::mutex mutex;  // guards what follows
  std::size_t open = 0;
  bool atLimit = false;  // the limit was reached and said so
  std::size_t peak = 0;  // most connections at once since memory was last handed back
  bool windingDown = false;  // a burst is ending: hand memory back at each quarter
};

platform::Result<std::shared_ptr<const Method>> Server::State::lookUp(const std::string& serviceMethod) const {
  auto dot = serviceMethod.rfind('.');
  if (dot == std::string::npos) return platform::Error("rpc: service/method request ill-formed: " + serviceMethod);
  std::string_view serviceName(serviceMethod.data(), dot);
  std::string methodName = serviceMethod.substr(dot + 1);
  std::shared_lock lock(servicesMutex);
  auto s = services.find(serviceName);
  if (s == services.end()) return platform::Error("rpc: can't find service " + serviceMethod);
  auto m = s->second->methods_.find(methodName);
  if (m == s->second->methods_.end()) return platform::Error("rpc: can't find method " + serviceMethod);
  return m->second;
}

// --- one connection -------------------------------------------------------------

// Everything here runs on the connection's executor, so nothing needs a lock.
// A call holds one of the connection's places from the moment its request is
// read until its reply is written or dropped.
class Server::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(State& state, std::unique_ptr<Connection> transport)
      : state_(state),
        transport_(std::move(transport)),
        ex_(transport_->executor()),
        in_(state.options.limits.message),
        decoder_(state.options.limits),
        sink_(queued_),
        encoder_(sink_, state.registry),
        places_(std::max<std::size_t>(state.options.callsPerConnection, 1)),
        placeFree_(ex_, asio::steady_timer::time_point::max()),
        deadline_(ex_) {}

  asio::any_io_executor executor() const { return ex_; }
  void setTask(std::shared_ptr<platform::TaskGroup::Task> task) { task_ = std::move(task); }

  // The connection's task.
  static asio::awaitable<void> run(std::shared_ptr<Conn> self);
  // What cancelling the task does: the connection closes, its calls are
  // cancelled, and what the task awaits ends.
  void cancel();

 private:
  asio::awaitable<void> readRequests();
  // Reads messages up to the next value and decodes it into `value` (or
  // drops it); returns the memory held for it.
  asio::awaitable<platform::Result<Quota::Held>> readValue(const Type* type, void* value);
  asio::awaitable<bool> waitForPlace();
  asio::awaitable<void> runCall(std::shared_ptr<Conn> self, std::shared_ptr<const Method> method,
                                std::unique_ptr<MethodCall> call, std::string serviceMethod, std::uint64_t seq,
                                Quota::Held memory);
  // Queues one reply (header and body, or the empty record when `failure`
  // is set); its call's place comes back once it is written or dropped.
  void reply(std::string_view serviceMethod, std::uint64_t seq, std::string_view failure, const Type* bodyType,
             const void* body) noexcept;
  asio::awaitable<void> writeReplies(std::shared_ptr<Conn> self);
  void freePlaces(std::size_t n);
  void close();

  // The deadlines of the message being read and of the write in progress;
  // one timer serves both, re-armed only when a deadline moves earlier.
  void setDeadline(Clock::time_point& which, bool on);
  void schedule();
  void onTimer(std::uint64_t generation);

  State& state_;
  std::unique_ptr<Connection> transport_;
  asio::any_io_executor ex_;
  std::shared_ptr<platform::TaskGroup::Task> task_;
  MessageAssembler in_;
  Decoder decoder_;

  std::vector<std::uint8_t> queued_;  // encoded replies not yet written
  AppendSink sink_;
  Encoder encoder_;
  std::size_t queuedReplies_ = 0;
  bool writing_ = false;          // a writer task runs
  bool ended_ = false;            // the request loop has ended: replies are dropped
  bool writeFailed_ = false;      // replies are dropped; the loop sees the end at its next read
  bool closeAfterWrite_ = false;  // a reply could not be encoded
  bool closed_ = false;
  bool cancelled_ = false;

  const std::size_t places_;
  std::size_t inProgress_ = 0;
  asio::steady_timer placeFree_;  // cancelled when a place comes back to a waiting reader
  bool waitingForPlace_ = false;

  // The calls and the reply writer.
  platform::TaskGroup work_{"rpc: connection work"};

  asio::steady_timer deadline_;
  Clock::time_point readDue_ = Clock::time_point::max(), writeDue_ = Clock::time_point::max();
  Clock::time_point armedFor_{};
  bool armed_ = false;
  bool watching_ = true;
  std::uint64_t generation_ = 0;
};

asio::awaitable<void> Server::Conn::run(std::shared_ptr<Conn> self) {
  // Cancellation ends waits; each wait's result says so, rather than the
  // next co_await throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await self->readRequests();
  } catch (...) {
    // The one place where an exception that escapes a connection's loop is
    // caught: it is logged, and it ends that connection alone.
    platform::logLine("rpc: connection ended by an exception: " + platform::exceptionText(std::current_exception()));
  }
  self->ended_ = true;
  self->close();
  // Replies not yet written are dropped. Calls still running finish first,
  // since they answer through this connection.
  self->queued_.clear();
  self->freePlaces(std::exchange(self->queuedReplies_, 0));
  while (self->work_.size() != 0) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await self->work_.allEnded();
  }
  self->watching_ = false;
  self->deadline_.cancel();
}

void Server::Conn::cancel() {
  cancelled_ = true;
  close();
  work_.cancelAll();
  if (task_) task_->emit(asio::cancellation_type::terminal);
}

void Server::Conn::close() {
  if (closed_) return;
  closed_ = true;
  transport_->close();
  if (waitingForPlace_) placeFree_.cancel();
}

asio::awaitable<void> Server::Conn::readRequests() {
  RequestHeader request;
  for (;;) {
    // With every place taken the next request stays unread, and TCP holds
    // the client back.
    while (inProgress_ >= places_) {
      if (!co_await waitForPlace()) co_return;
    }
    request.serviceMethod.clear();
    request.seq = 0;
    if (!co_await readValue(&typeOf<RequestHeader>(), &request)) co_return;

    auto method = state_.lookUp(request.serviceMethod);
    if (!method) {
      // The failure that counts is the lookup's, unless the stream is done.
      auto skipped = co_await readValue(nullptr, nullptr);
      if (!skipped && skipped.error().is(kLimit)) co_return;
      ++inProgress_;
      reply(request.serviceMethod, request.seq, method.error().message(), nullptr, nullptr);
      continue;
    }
    std::unique_ptr<MethodCall> call = (*method)->newCall();
    auto body = co_await readValue(&call->argumentType(), call->argument());
    if (!body) {
      if (body.error().is(kLimit)) co_return;  // the stream went past its limits: the connection ends
      ++inProgress_;
      reply(request.serviceMethod, request.seq, body.error().message(), nullptr, nullptr);
      continue;
    }
    ++inProgress_;
    work_.spawn(ex_, runCall(shared_from_this(), std::move(*method), std::move(call), request.serviceMethod,
                             request.seq, std::move(*body)));
  }
}

asio::awaitable<platform::Result<Quota::Held>> Server::Conn::readValue(const Type* type, void* value) {
  Quota::Held memory;
  for (;;) {
    if (closed_) co_return in_.endOfStream();
    auto step = in_.advance(decoder_.headCheck());
    if (!step) co_return step.error();
    switch (*step) {
      case MessageAssembler::Step::kBegun: {
        setDeadline(readDue_, true);
        // A message beyond the read buffer waits for its share of memory,
        // its time-out running.
        if (in_.count() > MessageAssembler::kReadBufferSize) {
          auto held = co_await state_.memory.take(2 * in_.count());
          // Never to be had, or not within the time-out: the stream cannot
          // go on past a message it did not read.
          if (!held) co_return limitError(held.error().message());
          memory = std::move(*held);
        }
        continue;
      }
      case MessageAssembler::Step::kWhole: {
        auto taken = decoder_.take(in_.message(), type, value);
        setDeadline(readDue_, false);
        in_.releaseLargeStorage();
        if (!taken) co_return taken.error();
        // A value's memory stays with its call; a definition's is given back.
        if (*taken) co_return std::move(memory);
        memory.release();
        continue;
      }
      case MessageAssembler::Step::kNeedBytes:
        break;
    }
    if (in_.inMessage()) {
      // A message has begun and waits for the rest of its bytes: its time
      // runs. (One whose bytes are all here waits for nothing, also while
      // the connection waits for a place for its call.)
      setDeadline(readDue_, true);
    } else {
      // Idle between messages: hold no buffer while waiting.
      in_.releaseIdleStorage();
      co_await transport_->waitReadable();
      if (closed_) co_return in_.endOfStream();
    }
    auto n = co_await transport_->readSome(in_.room());
    if (!n) co_return n.error().is(kEof) ? in_.endOfStream() : n.error();
    in_.received(*n);
  }
}

asio::awaitable<bool> Server::Conn::waitForPlace() {
  waitingForPlace_ = true;
  co_await placeFree_.async_wait(useTuple);
  waitingForPlace_ = false;
  co_return !closed_ && !cancelled_;
}

void Server::Conn::freePlaces(std::size_t n) {
  inProgress_ -= n;
  if (waitingForPlace_ && inProgress_ < places_) placeFree_.cancel();
}

// `self` keeps the connection, `method` the method's code, and `memory` the
// call's share of memory, until the call has finished.
asio::awaitable<void> Server::Conn::runCall([[maybe_unused]] std::shared_ptr<Conn> self,
                                            [[maybe_unused]] std::shared_ptr<const Method> method,
                                            std::unique_ptr<MethodCall> call, std::string serviceMethod,
                                            std::uint64_t seq, Quota::Held memory) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::string failure;
  try {
    platform::Error e = co_await call->run(state_.workers.executor());
    // An error without text would read as success at the caller.
    if (e) failure = e.message().empty() ? "rpc: method failed without an error text" : e.message();
  } catch (...) {
    // The one place where an exception that escapes a call is caught: it
    // is logged, and it ends that call alone, which is answered with a
    // failure so that its caller does not wait in vain.
    const std::string text = platform::exceptionText(std::current_exception());
    platform::logLine("rpc: call " + serviceMethod + " ended by an exception: " + text);
    failure = "rpc: call " + serviceMethod + " failed: " + text;
  }
  if (failure.empty()) {
    reply(serviceMethod, seq, {}, &call->replyType(), call->reply());
  } else {
    reply(serviceMethod, seq, failure, nullptr, nullptr);
  }
  const bool large = memory.units() >= kReturnMemoryAfter;
  call.reset();
  memory.release();
  if (large) asio::post(state_.workers.executor(), [] { platform::returnFreeMemory(); });
}

void Server::Conn::reply(std::string_view serviceMethod, std::uint64_t seq, std::string_view failure,
                         const Type* bodyType, const void* body) noexcept {
  if (ended_ || writeFailed_ || closeAfterWrite_) {
    freePlaces(1);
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
  if (!writing_) {
    writing_ = true;
    try {
      work_.spawn(ex_, writeReplies(shared_from_this()));
    } catch (...) {
      // No memory for the writer: the connection ends.
      writing_ = false;
      writeFailed_ = true;
      freePlaces(std::exchange(queuedReplies_, 0));
      queued_.clear();
      close();
    }
  }
}

asio::awaitable<void> Server::Conn::writeReplies([[maybe_unused]] std::shared_ptr<Conn> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::uint8_t> sending;
  while (queuedReplies_ != 0) {
    sending.swap(queued_);
    const std::size_t replies = std::exchange(queuedReplies_, 0);
    const bool closeAfter = closeAfterWrite_;
    platform::Error e;
    if (!ended_ && !writeFailed_ && !sending.empty()) {
      setDeadline(writeDue_, true);
      e = co_await transport_->write(sending);
      setDeadline(writeDue_, false);
    }
    if (closeAfter) close();
    sending.clear();
    if (sending.capacity() > kKeptReplyStorage) std::vector<std::uint8_t>().swap(sending);
    // A failed write drops this reply and every later one; the request loop
    // notices the broken connection at its next read.
    if (e) writeFailed_ = true;
    freePlaces(replies);
  }
  writing_ = false;
}

void Server::Conn::setDeadline(Clock::time_point& which, bool on) {
  if (state_.options.messageTimeout <= std::chrono::milliseconds::zero()) return;
  if (on) {
    if (which == Clock::time_point::max()) which = Clock::now() + state_.options.messageTimeout;
  } else {
    which = Clock::time_point::max();
  }
  schedule();
}

void Server::Conn::schedule() {
  if (!watching_) return;
  const Clock::time_point next = std::min(readDue_, writeDue_);
  if (next == Clock::time_point::max()) return;  // the armed wait, if any, finds nothing due
  // A later deadline is found by the wait already armed when it ends; only
  // an earlier one needs the timer moved.
  if (armed_ && armedFor_ <= next) return;
  armed_ = true;
  armedFor_ = next;
  const std::uint64_t generation = ++generation_;
  deadline_.expires_at(next);
  deadline_.async_wait([self = shared_from_this(), generation](const boost::system::error_code&) {
    self->onTimer(generation);
  });
}

void Server::Conn::onTimer(std::uint64_t generation) {
  if (generation != generation_ || !watching_) return;
  armed_ = false;
  const Clock::time_point next = std::min(readDue_, writeDue_);
  if (next == Clock::time_point::max()) return;
  if (Clock::now() < next) {
    schedule();
    return;
  }
  // A message has taken too long: the connection closes, which ends the
  // read or write in progress, and a wait for memory ends with the task's
  // cancellation.
  cancelled_ = true;
  close();
  if (task_) task_->emit(asio::cancellation_type::terminal);
}

// --- the server -------------------------------------------------------------------

Server::Server(TypeRegistry& registry, ServerOptions options)
    : state_(std::make_shared<State>(registry, options)) {}

Server::~Server() { closeConnections(); }

platform::Error Server::registerService(Service service) {
  for (const auto& [name, ins] : service.others_) {
    platform::logLine("method " + name + " has wrong number of ins: " + std::to_string(ins));
  }
  if (service.methods_.empty()) {
    return platform::Error("rpc: service " + service.name_ + " has no remote methods", kRegistration);
  }
  std::unique_lock lock(state_->servicesMutex);
  if (state_->services.contains(service.name_)) {
    return platform::Error("rpc: service already defined: " + service.name_, kRegistration);
  }
  std::string name = service.name_;
  state_->services.emplace(std::move(name), std::make_shared<const Service>(std::move(service)));
  return {};
}

bool Server::serve(std::unique_ptr<Connection> connection, std::function<void()> ended) {
  State& state = *state_;
  bool full = false;
  bool sayFull = false;
  {
    std::lock_guard lock(state.mutex);
    full = state.open >= state.options.maxConnections;
    if (full) {
      sayFull = !std::exchange(state.atLimit, true);
    } else {
      ++state.open;
      state.peak = std::max(state.peak, state.open);
    }
  }
  if (full) {
    // Better one controller refused now than every connection's memory and
    // descriptors for whoever opens the most.
    if (sayFull) {
      platform::logLine("rpc: " + std::to_string(state.options.maxConnections) +
                        " control connections open, the limit; closing new ones until one ends");
    }
    // Closed and let go on its own executor, which its socket belongs to.
    auto ex = connection->executor();
    asio::post(ex, [c = std::shared_ptr<Connection>(std::move(connection)), ended = std::move(ended)] {
      c->close();
      if (ended) ended();
    });
    return false;
  }
  auto conn = std::make_shared<Conn>(state, std::move(connection));
  auto task = std::make_shared<platform::TaskGroup::Task>(conn->executor());
  conn->setTask(task);
  task->onCancel([weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) c->cancel();
  });
  // Runs once the task has ended, before the group counts it as gone, so the
  // server outlives it.
  auto onEnd = [s = &state, ended = std::move(ended)] {
    bool trim = false;
    {
      std::lock_guard lock(s->mutex);
      const std::size_t now = --s->open;
      s->atLimit = false;
      // A burst winds down in steps of a quarter, each handing back what it
      // freed, down to the last connection.
      if ((s->peak >= kTrimAfterBurst || s->windingDown) && now * 4 <= s->peak) {
        trim = true;
        s->peak = now;
        s->windingDown = now > 0;
      }
    }
    if (trim) asio::post(s->workers.executor(), [] { platform::returnFreeMemory(); });
    if (ended) ended();
  };
  state.connections.spawn(std::move(task), Conn::run(std::move(conn)), std::move(onEnd));
  return true;
}

std::size_t Server::servedConnections() const { return state_->connections.size(); }

void Server::closeConnections() {
  // Each connection's cancel closes it, on its own executor.
  state_->connections.cancelAll();
  state_->connections.wait();
}

asio::any_io_executor Server::workers() { return state_->workers.executor(); }

}  // namespace control
