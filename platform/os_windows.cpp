// Windows side of the OS facilities.
#include "platform/os.h"
#include "platform/os_net.h"

#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/detail/socket_option.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// After the Asio headers, which include <winsock2.h> before <windows.h>.
#include <mstcpip.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <windows.h>

namespace platform {

namespace {

std::string toUtf8(const wchar_t* text) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating null
  return out;
}

// Claims the port for this socket alone: with SO_REUSEADDR any other program
// could bind the same port and take connections meant for us.
using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

// Windows error codes of temporary accept failures that have no portable
// twin in Boost's mapping (a connection gone before AcceptEx completed, and
// the system out of kernel resources).
bool isTemporaryWindowsError(int code) {
  switch (code) {
    case ERROR_NETNAME_DELETED:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT:
      return true;
    default:
      return false;
  }
}

// The certificates of the system's "ROOT" store, as OpenSSL reads them.
struct SystemRoots {
  std::vector<X509*> certificates;
  std::chrono::steady_clock::time_point readAt;

  SystemRoots() : readAt(std::chrono::steady_clock::now()) {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return;
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(store, cert)) {
      const unsigned char* der = cert->pbCertEncoded;
      // A certificate OpenSSL cannot read is one root less.
      if (X509* x509 = ::d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
        certificates.push_back(x509);
      }
    }
    ::CertCloseStore(store, 0);
  }
  ~SystemRoots() {
    for (X509* cert : certificates) ::X509_free(cert);
  }
  SystemRoots(const SystemRoots&) = delete;
  SystemRoots& operator=(const SystemRoots&) = delete;
};

// Windows adds roots to its store as it meets them, so the store is read
// again once this old; in between, contexts (one per client, or one per
// tunnel through an https proxy) share one reading, which can take a good
// part of a second.
constexpr auto kSystemRootsLifetime = std::chrono::minutes(10);

std::shared_ptr<const SystemRoots> systemRoots() {
  static std::mutex mutex;
  static std::shared_ptr<const SystemRoots> roots;
  std::lock_guard lock(mutex);
  if (!roots || std::chrono::steady_clock::now() - roots->readAt > kSystemRootsLifetime) {
    roots = std::make_shared<const SystemRoots>();
  }
  return roots;
}

}  // namespace

Arguments::Arguments(std::vector<std::string> values) : values_(std::move(values)) {
  for (auto& value : values_) pointers_.push_back(value.data());
  pointers_.push_back(nullptr);
}

Arguments startProgram(int argc, char** argv) {
  // Text mode would write "\r\n" for every "\n".
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);

  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return Arguments(std::vector<std::string>(argv, argv + argc));
  std::vector<std::string> values;
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(toUtf8(wide[i]));
  ::LocalFree(wide);
  return Arguments(std::move(values));
}

// Windows sets no per-process limit on open sockets and files to raise.
std::uint64_t raiseOpenFileLimit() { return 0; }

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  // Spread over processor groups (no single mask): the machine's count.
  return std::max(1u, std::thread::hardware_concurrency());
}

void returnFreeMemory() { ::_heapmin(); }

bool allocatorCachesPerThread() { return false; }

std::tm utcTime(std::time_t time) {
  std::tm fields{};
  ::gmtime_s(&fields, &time);
  return fields;
}

std::tm localTime(std::time_t time) {
  std::tm fields{};
  ::localtime_s(&fields, &time);
  return fields;
}

// Windows binds a port past connections in TIME_WAIT without any option.
// With SO_REUSEADDR another socket could bind the same port and take
// connections meant for us; claimed exclusively, no other socket binds it
// while ours is open, whatever options that one sets. The proxy keeps its
// socket for the life of the process, so no bind of ours waits for the
// connections of an earlier one to end.
boost::system::error_code prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(ExclusiveAddressUse(true), ec);
  return ec;
}

void wakeSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  // A blocking receive or send is an I/O request on the socket's handle,
  // which the shutdown leaves pending; cancelled, it fails with "operation
  // aborted".
  ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())), nullptr);
}

void setKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period) {
  // One call turns keep-alive on and sets both times, in milliseconds.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(std::chrono::milliseconds(period).count());
  values.keepaliveinterval = values.keepalivetime;
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  }
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  // Boost maps the WSA codes to these (WSAEMFILE to too_many_files_open,
  // WSAENOBUFS to no_buffer_space, WSAECONNRESET to connection_reset...).
  if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
      ec == errc::no_buffer_space || ec == errc::not_enough_memory || ec == errc::connection_aborted ||
      ec == errc::connection_reset || ec == errc::interrupted || ec == errc::resource_unavailable_try_again ||
      ec == errc::operation_would_block) {
    return true;
  }
  return ec.category() == boost::system::system_category() && isTemporaryWindowsError(ec.value());
}

std::size_t addSystemRootCertificates(ssl_ctx_st* context) {
  std::shared_ptr<const SystemRoots> roots = systemRoots();
  X509_STORE* trusted = ::SSL_CTX_get_cert_store(context);
  std::size_t added = 0;
  for (X509* root : roots->certificates) {
    if (::X509_STORE_add_cert(trusted, root) == 1) ++added;
  }
  return added;
}

// A stack only reserves address space here, and a 64-bit process has
// plenty: the system's default stands, and std::thread starts the thread.
struct Thread::State {
  std::thread thread;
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

Result<Thread> Thread::start(std::size_t, std::function<void()> body) {
  auto state = std::make_unique<State>();
  try {
    state->thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start a thread: ") + e.what());
  }
  Thread thread;
  thread.state_ = std::move(state);
  return thread;
}

void Thread::join() {
  if (!state_) return;
  state_->thread.join();
  state_.reset();
}

}  // namespace platform
