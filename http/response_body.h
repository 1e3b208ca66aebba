// Inside the outgoing HTTP client: the body of a reply, read as it arrives
// (inflated on the way when the server sent gzip), whose connection goes
// back to the idle pool when the body was read to its end.
#pragma once

#include <functional>
#include <memory>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/client.h"
#include "http/idle_pool.h"

namespace http::detail {

using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// The body that follows the header `parser` has read from `conn`. `gzip`:
// inflate it; `reusable`: the request allowed keep-alive. `beforeWait` is
// called before every wait on the server.
std::unique_ptr<ResponseBody> makePooledBody(std::weak_ptr<IdlePool> pool, std::unique_ptr<Conn> conn,
                                             std::unique_ptr<Parser> parser, bool gzip, bool reusable,
                                             std::function<void()> beforeWait);

}  // namespace http::detail
