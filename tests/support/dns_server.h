// A DNS server for the test network namespace, whose resolver file names
// 127.0.0.1: answers A and AAAA questions over UDP, each name after the delay
// that the test's rule gives it and with the addresses the rule gives, and
// counts the questions it got per name and type. Every question is answered
// on its own, so a slow name never holds up another. Owns its io_context
// thread; the destructor stops it and joins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class DnsServer {
 public:
  // Question types the rule sees.
  static constexpr std::uint16_t kA = 1;
  static constexpr std::uint16_t kAaaa = 28;

  struct Answer {
    // IPv4 and IPv6 addresses as text: A questions get the IPv4 ones, AAAA
    // questions the IPv6 ones, in this order.
    std::vector<std::string> addresses;
    std::chrono::milliseconds delay{0};
    bool nameError = false;  // the name does not exist (NXDOMAIN)
    // Answered only once the test calls releaseHeld() (then after `delay`).
    // The resolver asking must then be patient: glibc asks again after 5 s
    // unless RES_OPTIONS says otherwise ("timeout:30 attempts:1").
    bool held = false;
  };
  // Called for every question, with the name in lower case and without a
  // trailing dot; runs on the server's thread.
  using Rule = std::function<Answer(const std::string& name)>;

  // Binds UDP `address`:`port` (the namespace's resolver asks 127.0.0.1:53).
  explicit DnsServer(Rule rule, const std::string& address = "127.0.0.1", std::uint16_t port = 53);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const;
  // Answers the held questions, and from now on answers every question
  // without holding it.
  void releaseHeld();
  // Questions received so far for `name` of `type`.
  std::size_t questions(const std::string& name, std::uint16_t type = kA) const;
  // Every question received so far, of any name and type.
  std::size_t questions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
