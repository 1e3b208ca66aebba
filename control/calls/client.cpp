// The control client's calls, its reader thread, and the thread that fails
// calls whose reply is overdue.
#include "control/calls/client.h"

#include <system_error>
#include <utility>

#include "control/errors.h"

namespace control {

namespace {

platform::Error shutDownError() { return platform::Error("connection is shut down", kShutdown); }

std::string formatTimeout(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

// A call between its sequence number and its reply; the caller waits on it.
// It is completed once, always under the client's state lock.
struct Client::PendingCall {
  const Type* replyType = nullptr;
  void* reply = nullptr;
  std::string serviceMethod;
  std::uint64_t seq = 0;
  Clock::time_point deadline;
  bool expired = false;  // past its deadline while the reader held it; under the state lock

  void complete(platform::Error e) {
    std::lock_guard lock(mutex);
    if (done) return;
    error = std::move(e);
    done = true;
    finished.notify_one();
  }
  bool isDone() {
    std::lock_guard lock(mutex);
    return done;
  }
  platform::Error wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return done; });
    return error;
  }

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  platform::Error error;
};

platform::Result<std::shared_ptr<Client>> Client::dial(std::string_view address, ClientOptions options) {
  auto transport = dialTcp(address);
  if (!transport) return transport.error();
  try {
    return start(std::move(*transport), TypeRegistry::processWide(), options);
  } catch (const std::system_error& e) {
    return platform::Error(std::string("cannot start the control client: ") + e.what(), kTransport);
  }
}

std::shared_ptr<Client> Client::start(std::unique_ptr<Transport> transport, TypeRegistry& registry,
                                      ClientOptions options) {
  std::shared_ptr<Client> client(new Client(std::move(transport), registry, options));
  client->reader_ = std::thread([c = client.get()] { c->readReplies(); });
  if (options.callTimeout > std::chrono::milliseconds::zero()) {
    client->watcher_ = std::thread([c = client.get()] { c->watchDeadlines(); });
  }
  return client;
}

Client::Client(std::unique_ptr<Transport> transport, TypeRegistry& registry, ClientOptions options)
    : options_(options),
      transport_(std::move(transport)),
      out_(*transport_),
      encoder_(out_, registry),
      decoder_(*transport_) {}

Client::~Client() {
  close();
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(stateMutex_);
    stopWatching_ = true;
  }
  deadlineAdded_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

platform::Error Client::close() {
  {
    std::lock_guard lock(stateMutex_);
    if (closing_) return shutDownError();
    closing_ = true;
  }
  transport_->close();
  return {};
}

platform::Error Client::timeoutError(std::string_view serviceMethod) const {
  return platform::Error("call " + std::string(serviceMethod) + " timed out: no reply within " +
                             formatTimeout(options_.callTimeout),
                         kTimeout);
}

platform::Error Client::call(std::string_view serviceMethod, const Type& argumentType, const void* argument,
                             const Type& replyType, void* reply) {
  const bool timed = options_.callTimeout > std::chrono::milliseconds::zero();
  const Clock::time_point deadline = Clock::now() + options_.callTimeout;
  auto call = std::make_shared<PendingCall>();
  call->replyType = &replyType;
  call->reply = reply;
  call->deadline = deadline;
  {
    if (!timed) {
      requestMutex_.lock();
    } else if (!requestMutex_.tryLockUntil(deadline)) {
      // Another request has been stuck in the connection all this time.
      return timeoutError(serviceMethod);
    }
    std::unique_lock requestLock(requestMutex_, std::adopt_lock);
    std::uint64_t seq = 0;
    {
      std::lock_guard stateLock(stateMutex_);
      if (closing_ || shutDown_) return shutDownError();
      seq = nextSeq_++;
      call->seq = seq;
      if (timed) {
        call->serviceMethod.assign(serviceMethod);
        deadlines_.push_back(call);
        deadlineAdded_.notify_one();
      }
      pending_.emplace(seq, call);
      writing_ = true;
      writingSeq_ = seq;
    }
    request_.serviceMethod.assign(serviceMethod);
    request_.seq = seq;
    platform::Error e = encoder_.encode(request_);
    if (!e) e = encoder_.encode(argumentType, argument);
    if (!e) e = out_.flush();
    std::lock_guard stateLock(stateMutex_);
    writing_ = false;
    // The reader may have completed the call already (its connection ended),
    // or the deadline passed while the request was being written.
    if (e && pending_.erase(seq) != 0) call->complete(std::move(e));
  }
  return call->wait();
}

void Client::readReplies() {
  platform::Error failure;
  ResponseHeader header;
  for (;;) {
    header.serviceMethod.clear();
    header.seq = 0;
    header.error.clear();
    if ((failure = decoder_.decode(header))) break;

    std::shared_ptr<PendingCall> call;
    {
      std::lock_guard lock(stateMutex_);
      auto it = pending_.find(header.seq);
      if (it != pending_.end()) {
        call = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (!call || !header.error.empty()) {
      // No caller for this reply, or a failed reply: the body is dropped.
      platform::Error e = decoder_.skip();
      if (call) {
        std::lock_guard lock(stateMutex_);
        call->complete(call->expired ? timeoutError(call->serviceMethod)
                                     : platform::Error(header.error, kServerError));
      }
      if (e) {
        failure = platform::Error("reading error body: " + e.message(), kDecode);
        break;
      }
      continue;
    }
    platform::Error e = decoder_.decode(call->replyType, call->reply);
    {
      std::lock_guard lock(stateMutex_);
      if (call->expired) {
        call->complete(timeoutError(call->serviceMethod));
      } else if (e) {
        call->complete(platform::Error("reading body " + e.message(), kDecode));
      } else {
        call->complete({});
      }
    }
    if (e) {
      failure = std::move(e);
      break;
    }
  }

  std::lock_guard requestLock(requestMutex_);
  std::lock_guard stateLock(stateMutex_);
  shutDown_ = true;
  if (failure.is(kEof)) failure = closing_ ? shutDownError() : unexpectedEofError();
  for (auto& [seq, call] : pending_) call->complete(failure);
  pending_.clear();
}

void Client::watchDeadlines() {
  std::unique_lock lock(stateMutex_);
  while (!stopWatching_) {
    if (deadlines_.empty()) {
      deadlineAdded_.wait(lock);
      continue;
    }
    std::shared_ptr<PendingCall> call = deadlines_.front();
    if (call->isDone()) {
      deadlines_.pop_front();
      continue;
    }
    if (Clock::now() < call->deadline) {
      deadlineAdded_.wait_until(lock, call->deadline);
      continue;
    }
    deadlines_.pop_front();
    expire(*call);
  }
}

void Client::expire(PendingCall& call) {
  auto it = pending_.find(call.seq);
  if (it != pending_.end()) {
    // No byte of the reply has come: the call fails now, and a late reply
    // will find no caller. A request still being written is cut off.
    pending_.erase(it);
    call.complete(timeoutError(call.serviceMethod));
    if (writing_ && writingSeq_ == call.seq) transport_->close();
    return;
  }
  // The reader is reading the reply into the caller's slot, so only the
  // reader may complete the call: ending the connection ends its read.
  call.expired = true;
  transport_->close();
}

}  // namespace control
