// The OS facilities on the OS the test runs on (the Windows ones under
// Wine): the programs' start-up (console bytes, arguments in UTF-8),
// listeners that keep their port to themselves and reopen it at once,
// keep-alive timing, which accept errors pass, the trusted roots, handing
// free memory back, and the cores the process may use.
#include "platform/os.h"
#include "platform/os_net.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "tests/support/process.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

TEST(StartProgram, ArgumentsArriveInUtf8AndOutputBytesAreNotTranslated) {
  // Characters outside any ANSI code page, quotes, backslashes before a
  // quote and at the end, blanks and an empty argument: each must come back
  // as it was sent, and every line must end in a bare "\n".
  const std::vector<std::string> args = {"plain", "日本語 é ü", "with \"quotes\"", "", "trailing\\",
                                         "back\\\\\"slash", "-user-id=Ωmega"};
  auto result = testsupport::run(VP_ARGS_ECHO, args, {}, std::chrono::seconds(60));
  std::string expected;
  for (const auto& arg : args) expected += arg + "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "end\n");
  EXPECT_EQ(result.status, 3);
}

TEST(AcceptErrors, TemporaryOnesAreThoseThatPass) {
  struct Case {
    error_code ec;
    bool temporary;
  };
  std::vector<Case> cases = {
      // The OS's own codes, as Asio names them on each OS.
      {asio::error::no_descriptors, true},
      {asio::error::no_buffer_space, true},
      {asio::error::no_memory, true},
      {asio::error::connection_reset, true},
      {asio::error::connection_aborted, true},
      {asio::error::interrupted, true},
      {asio::error::would_block, true},
      {asio::error::try_again, true},
      {asio::error::bad_descriptor, false},
      {asio::error::not_socket, false},
      {asio::error::invalid_argument, false},
      {asio::error::access_denied, false},
      {asio::error::address_in_use, false},
      {asio::error::operation_aborted, false},
      // Portable conditions.
      {make_error_code(boost::system::errc::too_many_files_open_in_system), true},
      {make_error_code(boost::system::errc::not_enough_memory), true},
      {make_error_code(boost::system::errc::permission_denied), false},
#ifdef _WIN32
      // A connection gone before AcceptEx completed; the kernel out of
      // resources.
      {error_code(ERROR_NETNAME_DELETED, boost::system::system_category()), true},
      {error_code(ERROR_NO_SYSTEM_RESOURCES, boost::system::system_category()), true},
      {error_code(WSAEMFILE, boost::system::system_category()), true},
      {error_code(WSAENOBUFS, boost::system::system_category()), true},
      {error_code(ERROR_ACCESS_DENIED, boost::system::system_category()), false},
      {error_code(WSAEOPNOTSUPP, boost::system::system_category()), false},
#else
      {error_code(EMFILE, boost::system::system_category()), true},
      {error_code(ENFILE, boost::system::system_category()), true},
      {error_code(EPERM, boost::system::system_category()), false},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTemporaryAcceptError(c.ec), c.temporary) << c.ec.value() << " " << c.ec.message();
  }
}

// A listener on 127.0.0.1 set up as the programs set theirs up.
tcp::acceptor listener(asio::io_context& ioc, std::uint16_t port, error_code& ec) {
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v4(), ec);
  if (!ec) ec = prepareListener(acceptor);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), port}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

TEST(Listener, NoOtherSocketBindsItsPort) {
  asio::io_context ioc;
  error_code ec;
  tcp::acceptor ours = listener(ioc, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  // A program that asks to share the port, as SO_REUSEADDR does, is refused.
  tcp::acceptor thief(ioc);
  thief.open(tcp::v4());
  thief.set_option(asio::socket_base::reuse_address(true), ec);
  thief.bind(ours.local_endpoint(), ec);
  EXPECT_TRUE(ec) << "a second socket bound port " << ours.local_endpoint().port();
}

TEST(Listener, ARestartReopensThePortAtOnce) {
  asio::io_context ioc;
  error_code ec;
  std::uint16_t port = 0;
  {
    tcp::acceptor first = listener(ioc, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    port = first.local_endpoint().port();
    tcp::socket client(ioc), served(ioc);
    client.connect(first.local_endpoint());
    first.accept(served);
    // We close first, as a restart does: our end waits in TIME_WAIT.
    served.close();
    char byte;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  tcp::acceptor second = listener(ioc, port, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(KeepAlive, ProbesStartAfterThePeriodAndRepeatAtIt) {
  asio::io_context ioc;
  tcp::acceptor acceptor = [&] {
    error_code ec;
    return listener(ioc, 0, ec);
  }();
  tcp::socket socket(ioc), served(ioc);
  socket.connect(acceptor.local_endpoint());
  acceptor.accept(served);
  setKeepAlive(socket, std::chrono::seconds(7));

  asio::socket_base::keep_alive on;
  socket.get_option(on);
  EXPECT_TRUE(on.value());
#ifdef _WIN32
  // Windows 10 reads the times back; Wine cannot.
  {
    int seconds = 0;
    int length = sizeof seconds;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, 3, reinterpret_cast<char*>(&seconds), &length) != 0 &&
        ::WSAGetLastError() == WSAENOPROTOOPT) {
      GTEST_SKIP() << "this system does not read keep-alive times back";
    }
  }
  // Windows 10's names for the two times (seconds), which MinGW lacks.
  constexpr int kTcpKeepIdle = 3, kTcpKeepInterval = 17;
  using Length = int;
#else
  constexpr int kTcpKeepIdle = TCP_KEEPIDLE, kTcpKeepInterval = TCP_KEEPINTVL;
  using Length = socklen_t;
#endif
  for (int option : {kTcpKeepIdle, kTcpKeepInterval}) {
    int seconds = 0;
    Length length = sizeof seconds;
    ASSERT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, option, reinterpret_cast<char*>(&seconds), &length),
              0)
        << "option " << option;
    EXPECT_EQ(seconds, 7) << "option " << option;
  }
}

int storedCertificates(SSL_CTX* context) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context)));
}

TEST(TrustedRoots, TheSystemStoreIsReadOnWindowsOnly) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  std::size_t added = addSystemRootCertificates(context);
#ifdef _WIN32
  // Windows keeps its roots in the "ROOT" store, not where OpenSSL looks.
  EXPECT_GT(added, 0u);
#else
  // OpenSSL's default verify paths are already the system's roots.
  EXPECT_EQ(added, 0u);
#endif
  EXPECT_EQ(storedCertificates(context), static_cast<int>(added));
  SSL_CTX_free(context);
}

TEST(FreeMemory, ThreadsThatAskFirstAndAtOnceAllGetThrough) {
#ifndef __linux__
  GTEST_SKIP() << "each round is a forked process";
#else
  // The I/O threads renewed after a burst ask at about the same moment, and
  // it may be the process's first time: a C library that sets its allocator
  // up lazily must not be raced into a crash. Each round is a fresh process,
  // since only the first time counts.
  GTEST_FLAG_SET(death_test_style, "fast");
  constexpr int kRounds = 20;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EXIT(
        {
          std::atomic<bool> go{false};
          std::vector<std::thread> threads;
          for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&go] {
              while (!go.load()) std::this_thread::yield();
              returnFreeMemory();
            });
          }
          go = true;
          for (auto& thread : threads) thread.join();
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "")
        << "round " << round;
  }
#endif
}

// The I/O threads are as many as the cores the process may run on: a
// process confined to one core (by a CPU set, taskset or a job object) runs
// one, not one per core of the machine.
TEST(UsableCores, AreThoseTheAffinityAllows) {
  EXPECT_GE(usableCores(), 1u);
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  ASSERT_NE(process, 0u);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process & (~process + 1)));
  EXPECT_EQ(usableCores(), 1u);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process));
#else
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCores(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
#endif
}

}  // namespace
}  // namespace platform
