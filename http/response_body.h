// Inside the outgoing HTTP client: the body of a reply, read as it arrives
// (inflated on the way when the server sent gzip), whose connection goes
// back to the idle pool when the body was read to its end.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/client.h"
#include "http/idle_pool.h"

namespace http::detail {

using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// The body that follows the header `parser` has read from `conn`. `gzip`:
// inflate it; it is returned once the inflater is ready to give its first
// bytes, and data that is not gzip fails here (the connection is closed).
// `reusable`: the request allowed keep-alive. `beforeWait` is called before
// every wait on the server.
boost::asio::awaitable<platform::Result<std::unique_ptr<ResponseBody>>> openPooledBody(
    std::weak_ptr<IdlePool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<Parser> parser, bool gzip,
    bool reusable, std::function<void()> beforeWait);

}  // namespace http::detail
