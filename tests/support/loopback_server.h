// What the fake servers of the tests share: a listening socket on 127.0.0.1,
// an accept loop that hands each connection on, and a TLS server context that
// presents a certificate of the test CA.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace testsupport {

class TestCa;

// Listening on 127.0.0.1:`port` (0: a free port).
boost::asio::ip::tcp::acceptor listenOnLoopback(boost::asio::io_context& ioc, std::uint16_t port = 0);

// Accepts until the acceptor is closed; failed accepts are skipped.
boost::asio::awaitable<void> acceptEach(boost::asio::ip::tcp::acceptor& acceptor,
                                        std::function<void(boost::asio::ip::tcp::socket)> onAccept);

// A TLS server context presenting the CA's certificate for `name`.
std::unique_ptr<boost::asio::ssl::context> tlsServerContext(const TestCa& ca, const std::string& name);

}  // namespace testsupport
