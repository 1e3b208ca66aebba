// The enabled-site request and the decoding of its reply.
#include "blockctl/poll_query.h"

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "blockctl/commands.h"
#include "blockctl/service_urls.h"

namespace blockctl {

namespace bhttp = boost::beast::http;
using platform::Error;
using platform::Result;

namespace {

std::string kindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

// A header value may hold visible characters, spaces and tabs; anything else
// (a line break above all) would let the token write headers of its own.
bool fitsInHeader(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

http::ClientOptions pollClientOptions() {
  http::ClientOptions options;
  options.proxyEnv = http::ProxyEnv::fromEnvironment();
  options.connectTimeout = std::chrono::seconds(30);
  options.tlsHandshakeTimeout = std::chrono::seconds(10);
  options.tcpKeepAlive = std::chrono::seconds(30);
  return options;
}

Result<http::Request> NewOAuthRequest(std::string_view method, std::string_view url, http::BodyReader data,
                                      std::string_view token) {
  Error err;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    err = Error("parse \"" + std::string(url) + "\": " + parsed.error().message());
  } else if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) {
    err = Error("parse \"" + std::string(url) + "\": unsupported protocol scheme \"" +
                std::string(parsed->scheme()) + "\"");
  } else if (!parsed->has_authority() || parsed->host().empty()) {
    err = Error("parse \"" + std::string(url) + "\": no host in request URL");
  } else if (!fitsInHeader(token)) {
    err = Error("the OAuth token holds a control character and cannot be sent in a header");
  }
  handleErr("Request", err);
  if (err) return err;

  http::Request request;
  request.method = bhttp::string_to_verb(method);
  if (request.method == bhttp::verb::unknown) request.methodString = std::string(method);
  request.url = std::string(url);
  request.body = std::move(data);

  std::string headerStr = "Bearer ";
  headerStr += token;
  request.headers.set(bhttp::field::authorization, headerStr);
  return request;
}

Result<boost::json::object> DecodeJson(const http::Client::Fetched& resp) {
  boost::json::object respJson;
  Error err;
  boost::json::parser parser;
  boost::json::error_code ec;
  // write_some takes the buffer as the whole input: it stops at the end of
  // the first value, so what follows is never looked at, and a value cut
  // short is an error.
  std::size_t used = parser.write_some(resp.body.data(), resp.body.size(), ec);
  if (ec) {
    err = Error("invalid JSON at byte " + std::to_string(used) + ": " + ec.message());
  } else {
    boost::json::value value = parser.release();
    if (value.is_object()) {
      respJson = std::move(value.as_object());
    } else {
      err = Error("the reply is " + kindOf(value) + ", not a JSON object");
    }
  }
  handleErr("JsonDecode", err);
  // fetch() has read the body to its end and handed the connection back, so
  // there is nothing left open to close here.
  if (err) return err;
  return respJson;
}

boost::asio::awaitable<Result<boost::json::array>> queryUris(std::string token, bool prod,
                                                             http::ClientOptions options) {
  co_return co_await queryUrisAt(queryUrlFor(prod), std::move(token), std::move(options));
}

boost::asio::awaitable<Result<boost::json::array>> queryUrisAt(std::string queryUrl, std::string token,
                                                               http::ClientOptions options,
                                                               std::chrono::milliseconds limit) {
  auto request = NewOAuthRequest("POST", queryUrl, {}, token);
  if (!request) co_return request.error();

  // A fresh client per poll: nothing of one poll's connections outlives it.
  http::Client client(std::move(options));
  auto resp = co_await client.fetch(std::move(*request), limit);
  if (!resp) {
    handleErr("ClientDoRequest", resp.error());
    co_return resp.error();
  }

  // The status is not looked at: an error reply that carries a list counts.
  auto respJson = DecodeJson(*resp);
  if (!respJson) co_return respJson.error();

  Error err;
  boost::json::array uris;
  auto* member = respJson->if_contains("enabled_uris");
  if (member == nullptr) {
    err = Error("the reply has no \"enabled_uris\" member");
  } else if (!member->is_array()) {
    err = Error("\"enabled_uris\" is " + kindOf(*member) + ", not an array");
  } else {
    uris = std::move(member->as_array());
  }
  handleErr("JsonDecode", err);
  if (err) co_return err;
  co_return std::move(uris);
}

Result<std::vector<std::string>> sitesFromUris(const boost::json::array& uris) {
  std::vector<std::string> out;
  out.reserve(uris.size());
  for (std::size_t i = 0; i < uris.size(); ++i) {
    if (!uris[i].is_string()) {
      return Error("\"enabled_uris\" entry " + std::to_string(i) + " is " + kindOf(uris[i]) + ", not a string");
    }
    out.emplace_back(uris[i].as_string());
  }
  return out;
}

}  // namespace blockctl
