// Request texts that tests send to the proxy over raw connections.
#pragma once

#include <string>

namespace testsupport {

// A tunnel request for "host:port", as a browser sends it.
inline std::string connectRequest(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

}  // namespace testsupport
