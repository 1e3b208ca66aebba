// One question to the web service: the enabled-site request with the OAuth
// token, sent through the project's outgoing HTTP client, and the decoding of
// its JSON reply into the site list.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/error.h"
#include "http/client.h"

namespace blockctl {

// A poll gives up on the web service after this long as a whole, so that a
// service that accepts and then stays silent cannot make polls pile up
// without bound. It is longer than connection set-up and TLS handshake
// together, so those keep their own limits.
inline constexpr std::chrono::seconds kPollRequestLimit{60};

// The client settings of every poll: proxies from the environment (read now),
// 30 s to look up and connect, 10 s for the TLS handshake, TCP keep-alive at
// 30 s. The caller adds the resolver (poll mode starts one).
http::ClientOptions pollClientOptions();

// A request with "Authorization: Bearer <token>" and nothing else of our own.
// `data` is the body source; an empty one sends no body. An address that does
// not parse as an absolute http(s) URL, or a token that cannot travel in a
// header, fails with a "Request" line. The token never appears in a message.
platform::Result<http::Request> NewOAuthRequest(std::string_view method, std::string_view url,
                                                http::BodyReader data, std::string_view token);

// Reads one JSON value from the start of the reply body; it must be an object
// and whatever follows it is ignored. Failures get a "JsonDecode" line.
platform::Result<boost::json::object> DecodeJson(const http::Client::Fetched& resp);

// Asks the service of the chosen environment for its `enabled_uris` array.
// Every failure has been logged under its tag when this returns.
boost::asio::awaitable<platform::Result<boost::json::array>> queryUris(
    std::string token, bool prod, http::ClientOptions options = pollClientOptions());

// The same against any address and with any overall limit; queryUris names
// the service's own and kPollRequestLimit.
boost::asio::awaitable<platform::Result<boost::json::array>> queryUrisAt(
    std::string queryUrl, std::string token, http::ClientOptions options,
    std::chrono::milliseconds limit = kPollRequestLimit);

// The array's entries as texts; an entry that is not a string is an error
// (not logged here).
platform::Result<std::vector<std::string>> sitesFromUris(const boost::json::array& uris);

}  // namespace blockctl
