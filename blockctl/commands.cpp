// The controller's control calls and their console lines.
#include "blockctl/commands.h"

#include "platform/console.h"
#include "platform/log.h"

namespace blockctl {

namespace {

// The common end of every call: a failure ends the run, a true reply is
// reported, a false one passes silently.
void finishCall(const platform::Error& e, bool reply) {
  if (e) {
    platform::logLine("proxy error:" + e.message());
    // Ending here means that callers carry on only after a call that went through.
    platform::exitProcess(1);
  }
  if (reply) platform::printLine("Success");
}

}  // namespace

// "a,,b" gives "a", "" and "b"; "a," gives "a" and "".
std::vector<std::string> parseString(std::string_view s) {
  std::vector<std::string> sites;
  // Without this check the loop would add one empty entry for an empty text.
  if (s.empty()) return sites;
  for (;;) {
    auto comma = s.find(',');
    // When no comma is left, `comma` is npos and substr takes the whole rest, which is the last
    // entry.
    sites.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return sites;
}

void callProxyMethod(control::Client& client, std::string_view method, const std::vector<std::string>& sites) {
  platform::printLine("Calling method: " + std::string(method) + " with sites: " + platform::formatList(sites));
  // Starts false, so "Success" appears only if the call sets it.
  bool reply = false;
  platform::Error e = client.call(method, sites, reply);
  finishCall(e, reply);
}

void blockSites(control::Client& client, const std::vector<std::string>& sites) {
  callProxyMethod(client, "VarnelProxy.BlockSites", sites);
}

void resetProxy(control::Client& client) { callProxyMethod(client, "VarnelProxy.ResetProxy", {}); }

// Repeats the steps of callProxyMethod because its argument is a map, not a list; both end in
// finishCall.
void updateProperties(control::Client& client, const std::map<std::string, std::string>& newProperties) {
  const std::string method = "VarnelProxy.UpdateProperties";
  platform::printLine("Calling method: " + method + " with properties: " + platform::formatMap(newProperties));
  bool reply = false;
  platform::Error e = client.call(method, newProperties, reply);
  finishCall(e, reply);
}

// Callers may pass an unset error without checking it first.
void handleErr(std::string_view tag, const platform::Error& e) {
  if (e) platform::logLine(std::string(tag) + " Error: " + e.message());
}

}  // namespace blockctl
