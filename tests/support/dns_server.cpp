// The test DNS server: one receive loop, and one task per question that
// waits its delay and sends the answer.
#include "tests/support/dns_server.h"

#include <atomic>
#include <cctype>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/task_group.h"

namespace testsupport {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Turns each datagram into a question, counts it and asks the test's rule for the answer. That
// answer either goes to a task of its own, which builds and sends the reply, or waits in a list
// until the test releases it. Parsing, rule calls and the held list stay on the one io_context
// thread, so only the counters, which tests read from other threads, need the mutex.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// A DNS message over UDP is at most this long without EDNS.
constexpr std::size_t kMaxMessage = 512;
constexpr std::uint32_t kTtlSeconds = 60;

struct Question {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;        // lower case, no trailing dot
  std::string wire;        // the question section as sent: name, type, class
  std::uint16_t type = 0;
};

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// The first question of a query; nullopt for anything else.
std::optional<Question> parseQuery(const std::uint8_t* data, std::size_t size) {
  // The DNS header is 12 bytes long, and the fixed-offset reads below rely on this check.
  if (size < 12) return std::nullopt;
  Question q;
  q.id = read16(data);
  q.flags = read16(data + 2);
  if ((q.flags & 0x8000) != 0 || read16(data + 4) == 0) return std::nullopt;  // a reply, or no question
  // A name is a run of labels, each a length byte and its text, ended by a zero byte. For "a.test"
  // the position goes from 12 to 14, 19 and then 20, where the type starts.
  std::size_t pos = 12;
  for (;;) {
    if (pos >= size) return std::nullopt;
    std::size_t length = data[pos];
    if (length == 0) {
      ++pos;
      break;
    }
    if (length > 63 || pos + 1 + length > size) return std::nullopt;  // compression has no place in a question
    if (!q.name.empty()) q.name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      q.name += static_cast<char>(std::tolower(data[pos + 1 + i]));
    }
    pos += 1 + length;
  }
  if (pos + 4 > size) return std::nullopt;
  q.type = read16(data + pos);
  // Keeps the bytes as sent, upper case included, so the reply repeats the question exactly while
  // the rule and the counters see the lower-case name.
  q.wire.assign(reinterpret_cast<const char*>(data) + 12, pos + 4 - 12);
  return q;
}

// Keeps only addresses of the family asked for and skips text that is not an address. A name with
// only IPv4 addresses thus gives an AAAA question an empty but successful reply, unlike a name
// error.
std::string makeReply(const Question& q, const DnsServer::Answer& answer) {
  std::vector<asio::ip::address> records;
  for (const auto& text : answer.addresses) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec) continue;
    if ((q.type == DnsServer::kA && address.is_v4()) || (q.type == DnsServer::kAaaa && address.is_v6())) {
      records.push_back(address);
    }
  }
  if (answer.nameError) records.clear();
  std::string out;
  put16(out, q.id);
  // A reply with the query's opcode and recursion wish, authoritative,
  // recursion available, and its result code.
  std::uint16_t flags = 0x8000 | (q.flags & 0x7900) | 0x0400 | 0x0080 | (answer.nameError ? 3 : 0);
  // A query with flags 0x0100 gets 0x8580, or 0x8583 when the name does not exist.
  put16(out, flags);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(records.size()));
  put16(out, 0);
  put16(out, 0);
  out += q.wire;
  for (const auto& address : records) {
    // The two top bits mark a pointer and the rest is offset 12, where the question's name begins
    // right after the header.
    put16(out, 0xc00c);  // the name of the question
    put16(out, q.type);
    put16(out, 1);       // class IN
    put32(out, kTtlSeconds);
    if (address.is_v4()) {
      auto bytes = address.to_v4().to_bytes();
      put16(out, static_cast<std::uint16_t>(bytes.size()));
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      auto bytes = address.to_v6().to_bytes();
      put16(out, static_cast<std::uint16_t>(bytes.size()));
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    if (out.size() > kMaxMessage) break;
  }
  return out;
}

}  // namespace

struct DnsServer::Impl {
  Impl(Rule r, const std::string& address, std::uint16_t port)
      : rule(std::move(r)), socket(ioc, udp::endpoint(asio::ip::make_address(address), port)) {}

  asio::awaitable<void> receive() {
    std::uint8_t buf[4096];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, useTuple);
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (ec) continue;
      auto question = parseQuery(buf, n);
      if (!question) continue;
      {
        // Released before the rule runs, so a rule may itself call questions() without deadlock.
        std::lock_guard lock(mutex);
        ++counts[{question->name, question->type}];
        ++total;
      }
      Answer answer = rule(question->name);
      if (answer.held && !released) {
        held.push_back({std::move(*question), std::move(answer), from});
        continue;
      }
      tasks.spawn(ioc.get_executor(), answerAfter(std::move(*question), std::move(answer), from));
    }
  }

  // Takes its arguments by value: the coroutine outlives the loop pass that spawned it, so
  // references to that pass's locals would dangle.
  asio::awaitable<void> answerAfter(Question question, Answer answer, udp::endpoint to) {
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(ioc, answer.delay);
      auto [ec] = co_await timer.async_wait(useTuple);
      if (ec) co_return;
    }
    std::string reply = makeReply(question, answer);
    co_await socket.async_send_to(asio::buffer(reply), to, useTuple);
  }

  struct Held {
    Question question;
    Answer answer;
    udp::endpoint to;
  };

  Rule rule;
  bool released = false;   // on the server's thread
  std::vector<Held> held;  // likewise
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ioc;
  udp::socket socket;
  http::TaskGroup tasks{"dns server: task"};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::uint16_t>, std::size_t> counts;
  std::size_t total = 0;
};

DnsServer::DnsServer(Rule rule, const std::string& address, std::uint16_t port)
    : impl_(std::make_shared<Impl>(std::move(rule), address, port)) {
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  impl_->tasks.spawn(impl_->ioc.get_executor(), impl_->receive());
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

DnsServer::~DnsServer() {
  // Cancelled tasks still need the running io_context to finish, so the wait comes before the
  // stop; the join then ends the thread's use of the raw Impl pointer.
  impl_->tasks.cancelAll();
  impl_->tasks.wait();
  impl_->ioc.stop();
  impl_->thread.join();
}

void DnsServer::releaseHeld() {
  // Posted, because the flag and the list belong to the server's thread; the call may return
  // before any reply is sent. Both change in one handler, so no question can be held after the
  // list is emptied.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->released = true;
    for (auto& h : impl->held) {
      impl->tasks.spawn(impl->ioc.get_executor(), impl->answerAfter(std::move(h.question), std::move(h.answer), h.to));
    }
    impl->held.clear();
  });
}

std::uint16_t DnsServer::port() const { return impl_->socket.local_endpoint().port(); }

// The name must be in lower case without a trailing dot, as the keys are. Held questions and
// repeats count too, since counting precedes the answer.
std::size_t DnsServer::questions(const std::string& name, std::uint16_t type) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find({name, type});
  return it == impl_->counts.end() ? 0 : it->second;
}

std::size_t DnsServer::questions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->total;
}

}  // namespace testsupport
