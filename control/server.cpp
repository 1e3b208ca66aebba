// The control server's service table, request loop and replies.
#include "control/server.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "control/decoder.h"
#include "control/encoder.h"
#include "control/errors.h"
#include "control/headers.h"
#include "platform/log.h"

namespace control {

namespace {

// Everything one connection needs; it lives on the request loop's stack and
// outlives the call threads, which are joined before the loop returns.
class Connection {
 public:
  Connection(Transport& transport, TypeRegistry& registry)
      : transport_(transport), out_(transport), encoder_(out_, registry) {}

  Decoder& decoder() { return decoder_; }

  void close() {
    std::call_once(closed_, [this] { transport_.close(); });
  }

  // Sends one reply: header, body and flush under the sending lock. The body
  // is the empty record whenever `failure` is set.
  void reply(const std::string& serviceMethod, std::uint64_t seq, const std::string& failure, const Type* bodyType,
             const void* body) {
    ResponseHeader header{serviceMethod, seq, failure};
    static const EmptyRecord empty;
    std::lock_guard lock(sending_);
    platform::Error e = encoder_.encode(header);
    if (!e) e = failure.empty() ? encoder_.encode(*bodyType, body) : encoder_.encode(empty);
    if (e.is(kEncode)) {
      if (!out_.flush()) {
        platform::logLine("rpc: cannot encode reply to " + serviceMethod + ": " + e.message());
        close();
      }
      return;
    }
    // A failed write is dropped; the request loop notices at its next read.
    out_.flush();
  }

 private:
  Transport& transport_;
  BufferedWriter out_;
  Encoder encoder_;
  Decoder decoder_{transport_};
  std::mutex sending_;
  std::once_flag closed_;
};

// A call thread and whether it has finished, so that the loop can join it.
struct Worker {
  std::atomic<bool> done{false};
  std::thread thread;
};

}  // namespace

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

std::shared_ptr<const Method> Server::lookUp(const std::string& serviceMethod, std::string& failure) const {
  auto dot = serviceMethod.rfind('.');
  if (dot == std::string::npos) {
    failure = "rpc: service/method request ill-formed: " + serviceMethod;
    return nullptr;
  }
  std::string_view serviceName(serviceMethod.data(), dot);
  std::string methodName = serviceMethod.substr(dot + 1);
  std::shared_lock lock(mutex_);
  auto s = services_.find(serviceName);
  if (s == services_.end()) {
    failure = "rpc: can't find service " + serviceMethod;
    return nullptr;
  }
  auto m = s->second->methods_.find(methodName);
  if (m == s->second->methods_.end()) {
    failure = "rpc: can't find method " + serviceMethod;
    return nullptr;
  }
  return m->second;
}

void Server::serveConnection(Transport& transport) {
  Connection conn(transport, registry_);
  std::list<Worker> workers;
  auto reapFinished = [&workers] {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->done.load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
  };

  RequestHeader request;
  for (;;) {
    request.serviceMethod.clear();
    request.seq = 0;
    if (conn.decoder().decode(request)) break;

    std::string failure;
    std::shared_ptr<const Method> method = lookUp(request.serviceMethod, failure);
    if (!method) {
      conn.decoder().skip();  // the failure that counts is the lookup's
      conn.reply(request.serviceMethod, request.seq, failure, nullptr, nullptr);
      continue;
    }
    std::unique_ptr<MethodCall> call = method->newCall();
    if (auto e = conn.decoder().decode(&call->argumentType(), call->argument())) {
      conn.reply(request.serviceMethod, request.seq, e.message(), nullptr, nullptr);
      continue;
    }

    reapFinished();
    Worker& worker = workers.emplace_back();
    worker.thread = std::thread([&conn, &worker, method, call = std::move(call), serviceMethod = request.serviceMethod,
                                 seq = request.seq]() mutable {
      platform::Error e = call->run();
      if (!e) {
        conn.reply(serviceMethod, seq, {}, &call->replyType(), call->reply());
      } else {
        // An error without text would read as success at the caller.
        conn.reply(serviceMethod, seq, e.message().empty() ? "rpc: method failed without an error text" : e.message(),
                   nullptr, nullptr);
      }
      call.reset();
      worker.done.store(true, std::memory_order_release);
    });
  }

  conn.close();
  for (Worker& w : workers) w.thread.join();
}

}  // namespace control
