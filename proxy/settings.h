// Process-wide settings of `proxy` that other threads read while it runs.
#pragma once

#include <string>

namespace proxy {

// The proxy port as text ("8080" unless -port says otherwise); read by the
// serving loop at every listener opening.
std::string proxyPort();
void setProxyPort(std::string port);

}  // namespace proxy
