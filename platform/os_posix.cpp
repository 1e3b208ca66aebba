// POSIX side of the OS facilities (Linux and other Unix systems).
#include "platform/os.h"
#include "platform/os_net.h"

#include <sys/resource.h>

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

}  // namespace platform
