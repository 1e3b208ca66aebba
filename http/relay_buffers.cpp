// The per-context store of relay buffers.
#include "http/relay_buffers.h"

#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace http {

namespace asio = boost::asio;

// The store hangs off its context as a service, found from any executor of
// that context. Buffers hold the store itself (shared), so one released
// after its context is gone is simply freed.
struct RelayBuffers::Service : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit Service(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), store(new RelayBuffers) {
    store->self_ = store;
  }
  void shutdown() override {}
  std::shared_ptr<RelayBuffers> store;
};

RelayBuffer::RelayBuffer(RelayBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      store_(std::move(other.store_)) {}

RelayBuffer& RelayBuffer::operator=(RelayBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    store_ = std::move(other.store_);
  }
  return *this;
}

void RelayBuffer::reset() {
  if (data_ == nullptr) return;
  if (store_) {
    store_->giveBack(data_, size_);
    store_.reset();
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

RelayBuffers::RelayBuffers() {
  // Room for the kept buffers' lists is made once, so that giving a buffer
  // back never allocates.
  small_.reserve(kKeptWhileBusy);
  large_.reserve(kKeptWhileBusy);
}

RelayBuffers& RelayBuffers::of(const asio::any_io_executor& executor) {
  auto& ctx = asio::query(executor, asio::execution::context);
  return *asio::use_service<Service>(ctx).store;
}

RelayBuffer RelayBuffers::take(const asio::any_io_executor& executor, std::size_t size) {
  if (size == kSmall || size == kLarge) return of(executor).takeHere(size);
  if (size < kSmall) {
    if (RelayBuffer kept = of(executor).takeKept(kSmall)) return kept;
  }
  RelayBuffer b;
  b.data_ = new char[size];
  b.size_ = size;
  return b;
}

RelayBuffer RelayBuffers::takeKept(std::size_t size) {
  RelayBuffer b;
  {
    std::lock_guard lock(mutex_);
    auto& kept = size == kSmall ? small_ : large_;
    if (kept.empty()) return b;
    b.data_ = kept.back();
    kept.pop_back();
    ++inUse_;
  }
  b.size_ = size;
  b.store_ = self_.lock();
  return b;
}

RelayBuffer RelayBuffers::takeHere(std::size_t size) {
  if (RelayBuffer kept = takeKept(size)) return kept;
  RelayBuffer b;
  b.data_ = new char[size];
  {
    std::lock_guard lock(mutex_);
    ++inUse_;
  }
  b.size_ = size;
  b.store_ = self_.lock();
  return b;
}

void RelayBuffers::giveBack(char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  --inUse_;
  auto& kept = size == kSmall ? small_ : large_;
  if (kept.size() < (inUse_ == 0 ? kKeptWhenIdle : kKeptWhileBusy)) {
    kept.push_back(data);  // within the room reserved: cannot throw
  } else {
    delete[] data;
  }
  if (inUse_ == 0) {
    // The context's relays have all ended: keep no more than a follower needs.
    for (auto* list : {&small_, &large_}) {
      while (list->size() > kKeptWhenIdle) {
        delete[] list->back();
        list->pop_back();
      }
    }
  }
}

RelayBuffers::~RelayBuffers() {
  for (char* p : small_) delete[] p;
  for (char* p : large_) delete[] p;
}

std::size_t RelayBuffers::kept() const {
  std::lock_guard lock(mutex_);
  return small_.size() + large_.size();
}

std::size_t RelayBuffers::inUse() const {
  std::lock_guard lock(mutex_);
  return inUse_;
}

}  // namespace http
