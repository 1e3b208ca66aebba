#include "tests/support/served_handler.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

namespace testsupport {

ServedHandler::ServedHandler() : work_(boost::asio::make_work_guard(ioc_)) {}

void ServedHandler::start(std::shared_ptr<platform::http::Handler> handler) {
  auto [err, listener] = platform::http::TcpListener::listen(ioc_, "127.0.0.1:0");
  if (err) {
    ADD_FAILURE() << err.message();
    return;
  }
  listener_ = listener;
  boost::asio::co_spawn(listener_->executor(), server_.serve(listener_, std::move(handler)),
                        [this](std::exception_ptr, platform::http::error_code) { served_.set_value(); });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

std::uint16_t ServedHandler::port() const { return listener_ ? listener_->addr().port() : 0; }

ServedHandler::~ServedHandler() {
  if (listener_) {
    listener_->close();
    served_.get_future().wait();
    for (int i = 0; i < 10000 && server_.activeConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace testsupport
