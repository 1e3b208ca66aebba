// The controller's one-shot commands: the control calls that it makes on the
// proxy, the site-list parser of -blacklist, and the error reporter that the
// poller shares.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "control/calls/client.h"
#include "platform/error.h"

namespace blockctl {

// Cuts `s` at every ","; the pieces, untrimmed and in order, are the entries.
// The empty text gives no entries; empty pieces are kept as empty entries.
std::vector<std::string> parseString(std::string_view s);

// Prints "Calling method: <method> with sites: <sites>", makes the call and
// waits for its reply; prints "Success" on a true reply. A failed call logs
// "proxy error:<message>" and ends the process with status 1.
void callProxyMethod(control::Client& client, std::string_view method, const std::vector<std::string>& sites);

// "VarnelProxy.BlockSites" with `sites`.
void blockSites(control::Client& client, const std::vector<std::string>& sites);

// "VarnelProxy.ResetProxy" with an empty list.
void resetProxy(control::Client& client);

// "VarnelProxy.UpdateProperties" with the map, as callProxyMethod does with
// a list ("Calling method: ... with properties: map[...]").
void updateProperties(control::Client& client, const std::map<std::string, std::string>& newProperties);

// Logs "<tag> Error: <message>" when `e` is set; nothing else.
void handleErr(std::string_view tag, const platform::Error& e);

}  // namespace blockctl
