// POSIX side of the OS facilities (Linux and other Unix systems).
#include "platform/os.h"
#include "platform/os_net.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>

#include <mutex>
#endif

#include <boost/asio/socket_base.hpp>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace platform {

Arguments::Arguments(std::vector<std::string> values) : values_(std::move(values)) {
  for (auto& value : values_) pointers_.push_back(value.data());
  pointers_.push_back(nullptr);
}

// The console passes bytes through untouched, and arguments arrive as the
// caller's bytes (UTF-8 on the systems we run on).
Arguments startProgram(int argc, char** argv) { return Arguments(std::vector<std::string>(argv, argv + argc)); }

std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

unsigned usableCores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
#endif
  // More cores than the set holds, or no such call: the machine's count.
  return std::max(1u, std::thread::hardware_concurrency());
}

// A sanitizer's run-time replaces malloc and owns the heap: glibc's own
// allocator then never starts, and its trim would set it up lazily from
// whichever threads call first, at once (a race inside glibc that crashes).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VP_SANITIZER_OWNS_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VP_SANITIZER_OWNS_HEAP 1
#endif
#endif

#if defined(__GLIBC__)
namespace {
// Free space at the top of a heap beyond this goes back to the OS as frees
// make it: glibc's own starting value, which it raises for good once a large
// block has been freed.
constexpr int kTrimThreshold = 128 * 1024;
}  // namespace
#endif

bool allocatorCachesPerThread() {
#if defined(__GLIBC__)
  return true;
#else
  return false;
#endif
}

void returnFreeMemory() {
#if defined(__GLIBC__) && !defined(VP_SANITIZER_OWNS_HEAP)
  // malloc_trim gives back the free pages inside every heap but the free top
  // of the heaps of threads other than the main one only through later frees,
  // and only when that top passes the trim threshold; after a large block has
  // been freed that threshold has grown to tens of megabytes. Fixed once at
  // its starting value, the top comes back as soon as it is freed.
  static std::once_flag thresholdFixed;
  std::call_once(thresholdFixed, [] { ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold); });
  ::malloc_trim(0);
#endif
}

std::tm utcTime(std::time_t time) {
  std::tm fields{};
  ::gmtime_r(&time, &fields);
  return fields;
}

std::tm localTime(std::time_t time) {
  std::tm fields{};
  ::localtime_r(&time, &fields);
  return fields;
}

// Here SO_REUSEADDR only lets a listener bind past connections in TIME_WAIT
// (left by the program's previous run, or by a socket that failed); a port
// that another socket listens on still fails to bind, with or without it.
boost::system::error_code prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  return ec;
}

void wakeSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

void setKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
#ifdef __linux__
  int seconds = static_cast<int>(period.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#else
  (void)period;
#endif
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory || ec == errc::connection_aborted ||
         ec == errc::connection_reset || ec == errc::interrupted || ec == errc::resource_unavailable_try_again ||
         ec == errc::operation_would_block;
}

std::size_t addSystemRootCertificates(ssl_ctx_st*) { return 0; }

struct Thread::State {
  pthread_t handle{};
};

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (state_) std::terminate();  // as std::thread: a running thread is never dropped
  state_ = std::move(other.state_);
  return *this;
}
Thread::~Thread() {
  if (state_) std::terminate();
}

namespace {

extern "C" void* runThreadBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Result<Thread> Thread::start(std::size_t stackBytes, std::function<void()> body) {
  // The OS's least stack, and whole pages: pthread_attr_setstacksize refuses
  // anything else.
  long least = ::sysconf(_SC_THREAD_STACK_MIN);
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t size = std::max(stackBytes, least > 0 ? static_cast<std::size_t>(least) : std::size_t{16384});
  if (page > 0) size = (size + page - 1) / static_cast<std::size_t>(page) * static_cast<std::size_t>(page);

  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return Error(std::string("cannot start a thread: ") + std::strerror(err));
  int err = ::pthread_attr_setstacksize(&attr, size);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  auto state = std::make_unique<State>();
  if (err == 0) err = ::pthread_create(&state->handle, &attr, &runThreadBody, owned.get());
  ::pthread_attr_destroy(&attr);
  if (err != 0) return Error(std::string("cannot start a thread: ") + std::strerror(err));
  owned.release();  // the thread owns it now
  Thread thread;
  thread.state_ = std::move(state);
  return thread;
}

void Thread::join() {
  if (!state_) return;
  ::pthread_join(state_->handle, nullptr);
  state_.reset();
}

}  // namespace platform
