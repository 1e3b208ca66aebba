// Changes to this process's environment, for tests of code that reads it
// (upstream proxies, SSL_CERT_FILE). Names are case-insensitive on Windows,
// where an empty value also removes the variable from the C runtime's copy.
#pragma once

#include <string>

namespace testsupport {

void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

}  // namespace testsupport
