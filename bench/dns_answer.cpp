// A DNS server for the load scripts' network namespace, whose resolver file
// names 127.0.0.1: answers every name with 127.0.0.1, names that start with
// SLOW_PREFIX after SLOW_MS milliseconds, until its standard input closes.
//   bench_dns_answer [SLOW_PREFIX SLOW_MS]
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/dns_server.h"

int main(int argc, char** argv) {
  std::string slowPrefix = argc > 2 ? argv[1] : "";
  std::chrono::milliseconds slowDelay(argc > 2 ? std::atoi(argv[2]) : 0);
  testsupport::DnsServer dns([&](const std::string& name) {
    testsupport::DnsServer::Answer answer;
    answer.addresses = {"127.0.0.1"};
    if (!slowPrefix.empty() && name.starts_with(slowPrefix)) answer.delay = slowDelay;
    return answer;
  });
  std::cout << "ready" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
