// A local HTTP/1.1 server for tests to stand in for the web: listens on
// 127.0.0.1 (port 0), plain or TLS (certificates from a TestCa, chosen by the
// requested server name so that one server answers for any host), asks a
// handler for each reply and records every request it received. Owns its
// io_context thread; the destructor stops it and joins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace testsupport {

class TestCa;

struct RecordedRequest {
  std::string method;
  std::string target;
  boost::beast::http::fields headers;
  std::uint64_t bodySize = 0;
  std::uint64_t bodyHash = 0;  // fnv1a of the whole body
  std::string body;            // its first MiB
  std::string serverName;      // TLS server name indication, if any
  std::size_t connection = 0;  // which accepted connection (1, 2, ...) carried it
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;              // send `body` gzip-compressed, with Content-Encoding: gzip
  bool chunked = false;           // chunked framing instead of Content-Length
  std::uint64_t streamBytes = 0;  // after `body`, this many bytes of patternByte() data
  bool close = false;             // close the connection after this reply
  bool hang = false;              // never answer; hold the connection open
  bool drop = false;              // close the connection instead of answering
  bool closeSilently = false;     // close after the reply without saying so (keep-alive promised)
};

// The generated data of large bodies: byte i is patternByte(i).
inline char patternByte(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

// 64-bit FNV-1a, continued from `hash` (start with kFnvStart).
constexpr std::uint64_t kFnvStart = 14695981039346656037ull;
std::uint64_t fnv1a(std::string_view data, std::uint64_t hash = kFnvStart);
// fnv1a of `size` pattern bytes.
std::uint64_t patternHash(std::uint64_t size);

// gzip (one member) of `data`.
std::string gzipCompress(std::string_view data);

class UpstreamServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  struct Options {
    const TestCa* tls = nullptr;  // serve TLS with certificates from this CA
    std::string certName;         // set: always present this name's certificate, whatever was asked for
  };

  explicit UpstreamServer(Handler handler) : UpstreamServer(std::move(handler), Options()) {}
  UpstreamServer(Handler handler, Options options);
  ~UpstreamServer();
  UpstreamServer(const UpstreamServer&) = delete;
  UpstreamServer& operator=(const UpstreamServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:port" (or https, or with another host name).
  std::string origin(std::string_view host = "127.0.0.1") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;  // accepted so far
  std::size_t open() const;         // accepted and not yet closed by this end

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
