// The control client's calls and its reader thread.
#include "control/client.h"

#include <utility>

#include "control/errors.h"

namespace control {

namespace {

platform::Error shutDownError() { return platform::Error("connection is shut down", kShutdown); }

}  // namespace

// A call between its sequence number and its reply; the caller waits on it.
struct Client::PendingCall {
  const Type* replyType = nullptr;
  void* reply = nullptr;

  void complete(platform::Error e) {
    std::lock_guard lock(mutex);
    error = std::move(e);
    done = true;
    finished.notify_one();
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

DialResult Client::dial(std::string_view address) {
  std::unique_ptr<Transport> transport;
  if (auto e = dialTcp(address, transport)) return {nullptr, std::move(e)};
  return {start(std::move(transport)), {}};
}

std::shared_ptr<Client> Client::start(std::unique_ptr<Transport> transport, TypeRegistry& registry) {
  std::shared_ptr<Client> client(new Client(std::move(transport), registry));
  client->reader_ = std::thread([c = client.get()] { c->readReplies(); });
  return client;
}

Client::Client(std::unique_ptr<Transport> transport, TypeRegistry& registry)
    : transport_(std::move(transport)), out_(*transport_), encoder_(out_, registry), decoder_(*transport_) {}

Client::~Client() {
  close();
  if (reader_.joinable()) reader_.join();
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

platform::Error Client::call(std::string_view serviceMethod, const Type& argumentType, const void* argument,
                             const Type& replyType, void* reply) {
  auto call = std::make_shared<PendingCall>();
  call->replyType = &replyType;
  call->reply = reply;
  {
    std::lock_guard requestLock(requestMutex_);
    std::uint64_t seq = 0;
    {
      std::lock_guard stateLock(stateMutex_);
      if (closing_ || shutDown_) return shutDownError();
      seq = nextSeq_++;
      pending_.emplace(seq, call);
    }
    request_.serviceMethod.assign(serviceMethod);
    request_.seq = seq;
    platform::Error e = encoder_.encode(request_);
    if (!e) e = encoder_.encode(argumentType, argument);
    if (!e) e = out_.flush();
    if (e) {
      std::lock_guard stateLock(stateMutex_);
      // The reader may have completed the call already (its connection ended).
      if (pending_.erase(seq) != 0) call->complete(std::move(e));
    }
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
      if (call) call->complete(platform::Error(header.error, kServerError));
      if (e) {
        failure = platform::Error("reading error body: " + e.message(), kDecode);
        break;
      }
      continue;
    }
    if (auto e = decoder_.decode(call->replyType, call->reply)) {
      call->complete(platform::Error("reading body " + e.message(), kDecode));
      failure = std::move(e);
      break;
    }
    call->complete({});
  }

  std::lock_guard requestLock(requestMutex_);
  std::lock_guard stateLock(stateMutex_);
  shutDown_ = true;
  if (failure.is(kEof)) failure = closing_ ? shutDownError() : unexpectedEofError();
  for (auto& [seq, call] : pending_) call->complete(failure);
  pending_.clear();
}

}  // namespace control
