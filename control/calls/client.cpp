// The control client's calls, its reply reader and request writer, all on
// the connection's executor, and each call's deadline timer.
#include "control/calls/client.h"

#include <atomic>
#include <exception>
#include <future>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/bytes/message_reader.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "control/errors.h"
#include "platform/duration.h"
#include "platform/task_group.h"
#include "platform/io_threads.h"
#include "platform/text.h"

namespace control {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

platform::Error shutDownError() { return platform::Error("connection is shut down", kShutdown); }

}  // namespace

// A call between its sequence number and its reply. Its caller waits on the
// timer, which is cancelled when the call completes and otherwise expires at
// the call's deadline.
struct PendingCall {
  PendingCall(asio::any_io_executor ex, Clock::time_point deadline) : wake(ex, deadline) {}
  const Type* replyType = nullptr;  // cleared once the caller has gone
  void* reply = nullptr;
  std::string serviceMethod;
  std::uint64_t seq = 0;
  std::uint64_t requestEnd = 0;  // where its request ends among the bytes queued
  bool requestWritten = false;
  bool done = false;
  platform::Error error;
  asio::steady_timer wake;
};

// Everything here runs on the connection's executor, so nothing needs a lock.
struct Client::State : std::enable_shared_from_this<State> {
  State(std::unique_ptr<Connection> c, TypeRegistry& registry, ClientOptions o)
      : options(o),
        transport(std::move(c)),
        ex(transport->executor()),
        in(o.limits.message),
        decoder(o.limits),
        sink(queued),
        encoder(sink, registry) {}

  asio::awaitable<platform::Error> callHere(std::string serviceMethod, const Type& argumentType,
                                            const void* argument, const Type& replyType, void* reply);
  asio::awaitable<void> readReplies();
  asio::awaitable<void> writeRequests();
  asio::awaitable<platform::Error> readValue(const Type*& type, void*& value);
  void complete(PendingCall& call, platform::Error e);
  void startWriter();
  void closeConnection();
  platform::Error timeoutError(std::string_view serviceMethod) const {
    return platform::Error("call " + std::string(serviceMethod) + " timed out: no reply within " +
                               platform::formatDuration(options.callTimeout),
                           kTimeout);
  }

  const ClientOptions options;
  std::unique_ptr<Connection> transport;
  asio::any_io_executor ex;
  MessageAssembler in;
  Decoder decoder;

  std::vector<std::uint8_t> queued;  // encoded requests not yet written
  AppendSink sink;
  Encoder encoder;
  RequestHeader request;
  std::uint64_t queuedBytes = 0;   // every byte ever queued
  std::uint64_t writtenBytes = 0;  // every byte written
  bool writing = false;
  // The first write failure sticks: later calls fail with it.
  platform::Error writeError;

  std::uint64_t nextSeq = 0;
  std::map<std::uint64_t, std::shared_ptr<PendingCall>> pending;
  // The call whose reply header has been read and whose body is awaited.
  std::shared_ptr<PendingCall> reading;
  std::atomic<bool> closeAsked{false};
  bool closing = false;
  bool closed = false;
  bool shutDown = false;

  platform::TaskGroup tasks{"control client"};
};

void Client::State::complete(PendingCall& call, platform::Error e) {
  if (call.done) return;
  call.done = true;
  call.error = std::move(e);
  call.wake.cancel();
}

void Client::State::closeConnection() {
  if (closed) return;
  closed = true;
  transport->close();
}

asio::awaitable<platform::Error> Client::State::callHere(std::string serviceMethod, const Type& argumentType,
                                                         const void* argument, const Type& replyType, void* reply) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (closing || shutDown) co_return shutDownError();
  if (writeError) co_return writeError;
  const bool timed = options.callTimeout > std::chrono::milliseconds::zero();
  auto call = std::make_shared<PendingCall>(ex, timed ? Clock::now() + options.callTimeout : Clock::time_point::max());
  call->replyType = &replyType;
  call->reply = reply;
  call->serviceMethod = serviceMethod;
  call->seq = nextSeq++;

  // The whole request goes into the queue at once, so the bytes of two
  // requests never interleave.
  request.serviceMethod = serviceMethod;
  request.seq = call->seq;
  const std::size_t before = queued.size();
  platform::Error e;
  try {
    e = encoder.encode(request);
    if (!e) e = encoder.encode(argumentType, argument);
  } catch (const std::bad_alloc&) {
    e = platform::Error("out of memory while encoding a request", kEncode);
  }
  if (e) {
    // Part of the request may be queued, or a definition the encoder now
    // counts as sent: the stream cannot go on.
    queued.resize(before);
    closeConnection();
    co_return e;
  }
  queuedBytes += queued.size() - before;
  call->requestEnd = queuedBytes;
  pending.emplace(call->seq, call);
  // The writer may run, and even fail the call, before this returns.
  startWriter();

  if (!call->done) co_await call->wake.async_wait(useTuple);
  if (call->done) co_return call->error;
  // The deadline passed, or the caller was cancelled: the caller goes, and
  // whatever comes for this call later finds no slot to fill.
  call->replyType = nullptr;
  call->reply = nullptr;
  pending.erase(call->seq);
  // A request that could not be written all this time, or a reply stuck
  // halfway, holds up everything after it on the connection.
  if (!call->requestWritten || reading == call) closeConnection();
  const bool timedOut = Clock::now() >= call->wake.expiry();
  co_return timedOut ? timeoutError(serviceMethod) : platform::Error("call " + serviceMethod + " cancelled");
}

void Client::State::startWriter() {
  if (writing || queued.empty()) return;
  writing = true;
  tasks.spawn(ex, [](std::shared_ptr<State> self) -> asio::awaitable<void> {
    co_await self->writeRequests();
  }(shared_from_this()));
}

asio::awaitable<void> Client::State::writeRequests() {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::uint8_t> sending;
  while (!queued.empty() && !writeError) {
    sending.swap(queued);
    platform::Error e = co_await transport->write(sending);
    if (e) {
      // Every call whose request was not all written fails with it.
      writeError = e;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second->requestEnd > writtenBytes) {
          complete(*it->second, e);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      break;
    }
    writtenBytes += sending.size();
    for (auto& [seq, call] : pending) {
      if (call->requestEnd <= writtenBytes) call->requestWritten = true;
    }
    sending.clear();
  }
  queued.clear();
  writing = false;
}

asio::awaitable<platform::Error> Client::State::readValue(const Type*& type, void*& value) {
  for (;;) {
    auto step = in.advance(decoder.headCheck());
    if (!step) co_return step.error();
    if (*step == MessageAssembler::Step::kBegun) continue;
    if (*step == MessageAssembler::Step::kWhole) {
      // The destination is looked at only now: a caller that has gone since
      // the header arrived leaves none.
      auto taken = decoder.take(in.message(), type, value);
      in.releaseLargeStorage();
      if (!taken) co_return taken.error();
      if (*taken) co_return platform::Error();
      continue;
    }
    if (!in.inMessage()) {
      in.releaseIdleStorage();
      co_await transport->waitReadable();
    }
    auto n = co_await transport->readSome(in.room());
    if (!n) co_return n.error().is(kEof) ? in.endOfStream() : n.error();
    in.received(*n);
  }
}

asio::awaitable<void> Client::State::readReplies() {
  co_await asio::this_coro::throw_if_cancelled(false);
  platform::Error failure;
  ResponseHeader header;
  const Type* headerType = &typeOf<ResponseHeader>();
  for (;;) {
    header.serviceMethod.clear();
    header.seq = 0;
    header.error.clear();
    void* headerSlot = &header;
    if ((failure = co_await readValue(headerType, headerSlot))) break;

    std::shared_ptr<PendingCall> call;
    if (auto it = pending.find(header.seq); it != pending.end()) {
      call = std::move(it->second);
      pending.erase(it);
    }
    if (!call || !header.error.empty()) {
      // No caller for this reply, or a failed reply: the body is dropped.
      const Type* none = nullptr;
      void* nowhere = nullptr;
      platform::Error e = co_await readValue(none, nowhere);
      if (call) complete(*call, platform::Error(header.error, kServerError));
      if (e) {
        failure = platform::Error("reading error body: " + e.message(), kDecode);
        break;
      }
      continue;
    }
    reading = call;
    platform::Error e = co_await readValue(call->replyType, call->reply);
    reading = nullptr;
    if (e) {
      complete(*call, platform::Error("reading body " + e.message(), kDecode));
      failure = std::move(e);
      break;
    }
    complete(*call, {});
  }

  shutDown = true;
  // Ending the connection ourselves fails the read in whatever way the
  // transport reports it.
  if (closing) {
    failure = shutDownError();
  } else if (failure.is(kEof)) {
    failure = unexpectedEofError();
  }
  for (auto& [seq, call] : pending) complete(*call, failure);
  pending.clear();
  closeConnection();
}

// --- the client -------------------------------------------------------------------

asio::awaitable<platform::Result<std::shared_ptr<Client>>> Client::asyncDial(asio::any_io_executor ex,
                                                                             std::string address,
                                                                             ClientOptions options) {
  auto connection = co_await asio::co_spawn(ex, dialConnection(std::move(address)), asio::use_awaitable);
  if (!connection) co_return connection.error();
  co_return start(std::move(*connection), TypeRegistry::processWide(), options);
}

platform::Result<std::shared_ptr<Client>> Client::dial(asio::any_io_executor ex, std::string_view address,
                                                       ClientOptions options) {
  platform::requireNotOnIoThread(ex, "control: waiting for a dial");
  std::promise<platform::Result<std::shared_ptr<Client>>> done;
  auto result = done.get_future();
  asio::co_spawn(ex, asyncDial(ex, std::string(address), options),
                 [&done](std::exception_ptr e, platform::Result<std::shared_ptr<Client>> r) {
                   if (e) {
                     r = platform::Error("control: dial ended by an exception: " + platform::exceptionText(e),
                                         kTransport);
                   }
                   done.set_value(std::move(r));
                 });
  return result.get();
}

std::shared_ptr<Client> Client::start(std::unique_ptr<Connection> connection, TypeRegistry& registry,
                                      ClientOptions options) {
  auto state = std::make_shared<State>(std::move(connection), registry, options);
  state->tasks.spawn(state->ex, [](std::shared_ptr<State> self) -> asio::awaitable<void> {
    co_await self->readReplies();
  }(state));
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

Client::~Client() {
  close();
  if (!platform::runsIoOf(state_->ex)) state_->tasks.wait();
}

asio::any_io_executor Client::executor() const { return state_->ex; }

platform::Error Client::close() {
  if (state_->closeAsked.exchange(true)) return shutDownError();
  asio::post(state_->ex, [s = state_] {
    s->closing = true;
    s->closeConnection();
  });
  return {};
}

asio::awaitable<platform::Error> Client::asyncCall(std::string_view serviceMethod, const Type& argumentType,
                                                   const void* argument, const Type& replyType, void* reply) {
  co_return co_await asio::co_spawn(
      state_->ex, state_->callHere(std::string(serviceMethod), argumentType, argument, replyType, reply),
      asio::use_awaitable);
}

platform::Error Client::call(std::string_view serviceMethod, const Type& argumentType, const void* argument,
                             const Type& replyType, void* reply) {
  platform::requireNotOnIoThread(state_->ex, "control: waiting for a call");
  std::promise<platform::Error> done;
  auto result = done.get_future();
  asio::co_spawn(state_->ex, state_->callHere(std::string(serviceMethod), argumentType, argument, replyType, reply),
                 [&done](std::exception_ptr e, platform::Error r) {
                   if (e) {
                     r = platform::Error("control: call ended by an exception: " + platform::exceptionText(e),
                                         kTransport);
                   }
                   done.set_value(std::move(r));
                 });
  return result.get();
}

}  // namespace control
