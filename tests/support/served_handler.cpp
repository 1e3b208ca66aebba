/*
 * Runs the accept loop of a server on two threads that share one io_context, which the work guard
 * keeps running while it is idle. The completion callback of serve() fulfils the promise that the
 * destructor waits on. Teardown therefore has a fixed order: close the listener, wait for serve()
 * to end, close the connections, then stop and join.
 */
#include "tests/support/served_handler.h"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

namespace testsupport {

ServedHandler::ServedHandler() : work_(boost::asio::make_work_guard(ioc_)) {}

void ServedHandler::start(std::shared_ptr<http::Handler> handler, http::ServerOptions options) {
  server_ = std::make_unique<http::Server>(options);
  auto listener = http::TcpListener::listen(ioc_, "127.0.0.1:0");
  if (!listener) {
    ADD_FAILURE() << listener.error().message();
    return;
  }
  listener_ = *listener;
  boost::asio::co_spawn(listener_->executor(), server_->serve(listener_, std::move(handler)),
                        [this](std::exception_ptr, const platform::Error&) { served_.set_value(); });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

std::uint16_t ServedHandler::port() const { return listener_ ? listener_->addr().port() : 0; }

ServedHandler::~ServedHandler() {
  // Without a listener no serve() task was spawned, so nothing would ever fulfil the promise.
  if (listener_) {
    listener_->close();
    served_.get_future().wait();
    server_->closeConnections();
  }
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace testsupport
