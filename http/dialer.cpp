// Staggered connection attempts: one coroutine on a strand of its own starts
// the attempts and sleeps between them; each attempt's completion, on the
// same strand, wakes it.
#include "http/dialer.h"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http::detail {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the attempts and the coroutine that runs them share. Attempts that
// are closed complete later, after the coroutine may have returned: they
// hold the state.
struct Race {
  explicit Race(const asio::any_io_executor& strand) : wake(strand) {}
  std::vector<std::unique_ptr<tcp::socket>> sockets;  // one per attempt started
  std::size_t running = 0;
  std::optional<std::size_t> winner;
  error_code lastError;
  asio::steady_timer wake;  // the coroutine sleeps on it; an attempt's end cancels it

  void closeAllBut(std::optional<std::size_t> keep) {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (keep && i == *keep) continue;
      error_code ignored;
      sockets[i]->close(ignored);
    }
  }
};

asio::awaitable<Connected> race(asio::any_io_executor ex, asio::any_io_executor strand,
                                std::vector<tcp::endpoint> endpoints, std::chrono::milliseconds attemptDelay,
                                std::chrono::milliseconds limit) {
  // The caller's cancellation wakes the sleep below; it is looked at there,
  // not thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = std::make_shared<Race>(strand);
  const auto deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  Clock::time_point lastStart{};

  auto startNext = [&] {
    std::size_t i = state->sockets.size();
    state->sockets.push_back(std::make_unique<tcp::socket>(ex));
    ++state->running;
    lastStart = Clock::now();
    state->sockets[i]->async_connect(endpoints[i], asio::bind_executor(strand, [state, i](error_code ec) {
      --state->running;
      if (!ec && !state->winner) {
        state->winner = i;
      } else if (ec && ec != asio::error::operation_aborted) {
        state->lastError = ec;
      }
      state->wake.cancel();
    }));
  };

  Connected out;
  if (endpoints.empty()) {
    out.error = asio::error::host_not_found;
    co_return out;
  }
  startNext();
  for (;;) {
    if (state->winner) break;
    bool more = state->sockets.size() < endpoints.size();
    if (state->running == 0) {
      if (!more) {
        out.error = state->lastError;
        co_return out;
      }
      // The attempts so far have all failed: no reason to wait.
      startNext();
      continue;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      out.timedOut = true;
      state->closeAllBut(std::nullopt);
      co_return out;
    }
    if (more && now >= lastStart + attemptDelay) {
      startNext();
      continue;
    }
    state->wake.expires_at(more ? std::min(deadline, lastStart + attemptDelay) : deadline);
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
      state->closeAllBut(std::nullopt);
      out.error = asio::error::operation_aborted;
      co_return out;
    }
  }
  state->closeAllBut(state->winner);
  out.socket.emplace(std::move(*state->sockets[*state->winner]));
  co_return out;
}

}  // namespace

asio::any_io_executor strandFor(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(io->context());
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor().context());
  }
  // A strand of a strand (a time limit's race, say): the context beneath.
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return strandFor(strand->get_inner_executor());
  }
  return asio::make_strand(ex);
}

asio::awaitable<Connected> connectFirst(asio::any_io_executor ex, std::vector<tcp::endpoint> endpoints,
                                        std::chrono::milliseconds attemptDelay, std::chrono::milliseconds limit) {
  auto strand = strandFor(ex);
  co_return co_await asio::co_spawn(strand, race(ex, strand, std::move(endpoints), attemptDelay, limit),
                                    asio::use_awaitable);
}

}  // namespace http::detail
