// The fake control service of the controller's tests.
#include "tests/support/fake_control_server.h"

#include <span>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "control/calls/headers.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"

namespace testsupport {

namespace {

using tcp = boost::asio::ip::tcp;

bool endsWith(std::string_view s, std::string_view tail) {
  // The size test comes first because the subtraction would wrap for a shorter string. For
  // "Service.BlockSites" and ".BlockSites", 18 - 11 = 7 is where the compared tail starts.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Passes reads through and keeps a copy of every byte.
class RecordingSource final : public control::Source {
 public:
  RecordingSource(control::Source& in, std::mutex& mutex, std::string& record)
      : in_(in), mutex_(mutex), record_(record) {}

  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    // Read without the lock: a read blocked on a quiet client would otherwise hold up every other
    // user of the mutex. Only the append needs it, as received() may copy the record meanwhile.
    auto n = in_.readSome(into);
    if (!n) return n;
    std::lock_guard lock(mutex_);
    record_.append(reinterpret_cast<const char*>(into.data()), *n);
    return n;
  }

 private:
  control::Source& in_;
  std::mutex& mutex_;
  std::string& record_;
};

}  // namespace

FakeControlServer::FakeControlServer(Handler handler, std::uint16_t port)
    : handler_(std::move(handler)), acceptor_(ioc_) {
  if (!handler_) handler_ = [](const ControlCall&) { return ControlAnswer::reply(true); };
  const tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  // On failure no thread is started and port_ stays 0; the destructor copes through its joinable()
  // test.
  if (ec) {
    listenError_ = ec.message();
    return;
  }
  // Read back from the socket, since a requested port of 0 is replaced by the one the system
  // chose.
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeControlServer::~FakeControlServer() {
  {
    std::lock_guard lock(mutex_);
    // Set before the wake-up connection is made, so the accept loop finds it when accept returns.
    stopping_ = true;
  }
  // Wakes the blocked accept with a connection of our own, without touching
  // the acceptor from this thread (shutting a listening socket down wakes
  // its accept on Linux, not on Windows); the loop sees stopping_ and ends.
  if (acceptThread_.joinable()) {
    tcp::socket wake(ioc_);
    boost::system::error_code ignored;
    wake.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ignored);
    acceptThread_.join();
  }
  {
    std::lock_guard lock(mutex_);
    // Closing the transports ends the connection threads' blocked reads. The accept thread is
    // already joined, so the list can no longer grow.
    for (Connection& c : connections_) c.transport->close();
  }
  // Joined without the mutex, because serve() locks it on its way out and would otherwise deadlock
  // with this thread.
  for (Connection& c : connections_) c.thread.join();
}

void FakeControlServer::acceptLoop() {
  for (;;) {
    tcp::socket socket(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // Held until the entry is complete, so the destructor and the counting methods do not see a
    // connection without its transport or thread.
    std::lock_guard lock(mutex_);
    if (ec || stopping_) return;
    Connection& conn = connections_.emplace_back();
    conn.transport = control::makeTcpTransport(std::move(socket));
    // The new entry is already in the list, so the first connection gets number 1. The reference
    // stays valid as the list grows.
    conn.thread = std::thread([this, &conn, n = connections_.size()] { serve(conn, n); });
    changed_.notify_all();
  }
}

void FakeControlServer::serve(Connection& conn, std::size_t number) {
  // The decoder reads through the recorder, so received() also holds bytes of calls that fail to
  // decode.
  RecordingSource in(*conn.transport, mutex_, conn.received);
  control::Decoder decoder(in);
  control::BufferedWriter out(*conn.transport);
  control::Encoder encoder(out, registry_);

  for (;;) {
    control::RequestHeader request;
    // A closed connection and a malformed header both come back as an error and end the loop.
    if (decoder.decode(request)) break;
    ControlCall call;
    call.connection = number;
    call.serviceMethod = request.serviceMethod;
    call.seq = request.seq;
    platform::Error e;
    if (endsWith(request.serviceMethod, ".UpdateProperties")) {
      e = decoder.decode(call.properties);
    } else if (endsWith(request.serviceMethod, ".BlockSites") || endsWith(request.serviceMethod, ".ResetProxy")) {
      e = decoder.decode(call.sites);
    } else {
      // The argument of any other method must still be consumed, or the next decode would take it
      // for a request header.
      e = decoder.skip();
    }
    if (e) break;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so waitForCalls() can succeed while the answer is still
      // outstanding.
      calls_.push_back(call);
      changed_.notify_all();
    }

    // Called without the mutex, so a handler may use calls() or received(). Handlers of different
    // connections can run at the same time and must guard what they share.
    ControlAnswer answer = handler_(call);
    if (answer.kind == ControlAnswer::Kind::close) break;
    if (answer.kind == ControlAnswer::Kind::none) continue;
    control::ResponseHeader header{request.serviceMethod, request.seq, {}};
    if (answer.kind == ControlAnswer::Kind::error) {
      header.error = answer.error;
      encoder.encode(header);
      // An answer is a header followed by one value; the empty record keeps that pairing when
      // there is only an error text.
      encoder.encode(control::EmptyRecord{});
    } else {
      encoder.encode(header);
      encoder.encode(answer.value);
    }
    out.flush();
  }

  // Closed before ended is set, so a test woken by waitForEnded() finds the connection already
  // shut.
  conn.transport->close();
  std::lock_guard lock(mutex_);
  conn.ended = true;
  changed_.notify_all();
}

std::vector<ControlCall> FakeControlServer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeControlServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::string FakeControlServer::received(std::size_t n) const {
  std::lock_guard lock(mutex_);
  // Connection numbers start at 1; 0 or one not yet accepted gives an empty string.
  if (n == 0 || n > connections_.size()) return {};
  auto it = connections_.begin();
  std::advance(it, n - 1);
  return it->received;
}

bool FakeControlServer::waitForCalls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

bool FakeControlServer::waitForEnded(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // A connection not yet accepted is simply waited for, so a test may call this before the
    // client connects.
    if (n == 0 || n > connections_.size()) return false;
    auto it = connections_.begin();
    std::advance(it, n - 1);
    return it->ended;
  });
}

}  // namespace testsupport
