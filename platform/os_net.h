// Socket and TLS behaviours that differ between Windows and POSIX systems:
// how a listener claims its port, TCP keep-alive timing, which accept errors
// pass, and where trusted root certificates come from. Implemented beside
// the rest of the OS facilities (os_posix.cpp, os_windows.cpp).
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace platform {

// Sets up an opened, not yet bound, listening socket: it must bind its port
// at once even while connections of an earlier socket on that port linger
// in TIME_WAIT, and no other program may bind the same port while we listen
// (SO_REUSEADDR gives the first on POSIX; on Windows it would allow the
// second, so there the port is claimed exclusively instead).
boost::system::error_code prepareListener(boost::asio::ip::tcp::acceptor& acceptor);

// Turns TCP keep-alive on: the first probe after `period` of silence, then
// one every `period`. Best effort: a socket that refuses keeps the system's
// timing.
void setKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period);

// Ends a socket's traffic both ways and wakes a thread blocked reading or
// writing it, without closing the descriptor that thread still uses. On
// POSIX systems the shutdown alone wakes it; on Windows (and under Wine) a
// call already blocked stays blocked after a shutdown, so there the socket's
// pending calls are cancelled as well. Later calls fail at once.
void wakeSocket(boost::asio::ip::tcp::socket& socket);

// Whether an accept error passes once other connections end or the peer is
// gone (out of descriptors, buffers or memory; a connection reset or aborted
// before it was accepted; an interrupted or would-block call). Anything else
// means the listener itself is broken.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// Adds the operating system's own trusted root certificates to a TLS
// context's trust store, beside what the default verify paths gave (which
// honour SSL_CERT_FILE and SSL_CERT_DIR). OpenSSL's default paths already
// are the system's store on POSIX systems; on Windows they name a folder
// that does not exist, and the roots are read from the system "ROOT" store.
// Returns how many certificates were added.
std::size_t addSystemRootCertificates(ssl_ctx_st* context);

}  // namespace platform
