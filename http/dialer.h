// Inside the HTTP layer (the delay constant aside): connecting to a host that has several addresses.
// Attempts are staggered (RFC 8305's connection attempt delay): the next
// address is tried when the one before has failed, or has not connected
// within the delay, while the earlier attempts go on; the first to connect
// wins and the others are closed. One time limit covers them all.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/common.h"

namespace http {

// How long an attempt has to connect before the next address is tried beside
// it: RFC 8305's recommended value, about the round trip of a slow path, so
// that an address that answers is almost never raced and one that never
// answers costs a quarter of a second instead of the connect time-out.
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

}  // namespace http

namespace http::detail {

// A strand for a caller's work on `ex`, over the caller's io_context itself
// when it runs on one: such a strand is small enough for any_io_executor to
// hold in place. A strand over an any_io_executor is held through a shared,
// reference-counted copy, whose release on another thread (a lookup thread
// handing over its answer) ThreadSanitizer cannot follow.
asio::any_io_executor strandFor(const asio::any_io_executor& ex);

struct Connected {
  error_code error;        // of the attempt that failed last, when none connected
  bool timedOut = false;   // the limit ran out first
  std::optional<asio::ip::tcp::socket> socket;  // set when one connected
};

// Connects a socket of `ex` to the first of `endpoints` (in the order given)
// that accepts. An attempt starts when the one before it failed or
// `attemptDelay` after it started; `limit` (0: none) covers everything.
// Cancelling the caller closes every attempt.
asio::awaitable<Connected> connectFirst(asio::any_io_executor ex, std::vector<asio::ip::tcp::endpoint> endpoints,
                                        std::chrono::milliseconds attemptDelay, std::chrono::milliseconds limit);

}  // namespace http::detail
