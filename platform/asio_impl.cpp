// The one translation unit that compiles Asio, Beast and their TLS parts;
// every other file uses them as headers only (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
