// HTTP client over libcurl: direct, or through a SOCKS5 proxy on 127.0.0.1 with host names
// resolved by the proxy, never through a proxy the environment names. One time-out bounds
// connect, TLS, the response head and (unless a request says otherwise) the whole request; a
// Context cancels a request at once, also while a host name is being looked up. Every body is
// bounded in size after decompression.
//
// Transport failures come back as errors whose text carries the words the rest of the program
// classifies ("timeout", "connection refused", "connection reset", "no such host", "EOF",
// "tls: ...", "socks ...") and whose code names the kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/result.h"

namespace tw::http {

// Codes of transport errors, for Error::is. A request ended by its Context carries the
// Context's own code (kCancelledCode or kDeadlineCode) instead.
inline constexpr const char* kTimeoutCode = "http.timeout";
inline constexpr const char* kRefusedCode = "http.refused";
inline constexpr const char* kResetCode = "http.reset";
inline constexpr const char* kNoHostCode = "http.nohost";
inline constexpr const char* kEofCode = "http.eof";
inline constexpr const char* kTlsCode = "http.tls";
inline constexpr const char* kSocksCode = "http.socks";
inline constexpr const char* kTransportCode = "http.transport";
// The body of the answer, after decompression, passed the request's size limit.
inline constexpr const char* kTooLargeCode = "http.toolarge";

// The body limit of a request that names none: the largest answer any caller keeps in memory.
inline constexpr size_t kDefaultBodyLimit = size_t{64} << 20;

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct Options {
  // Above 0: every connection goes through SOCKS5 at 127.0.0.1 on this port, without
  // authentication, host names passed unresolved. 0 or below: direct. Proxies from the
  // environment are never used.
  int socksPort = 0;
  std::chrono::milliseconds timeout{30000};
  // Off: for every request of this client the time-out bounds connect, TLS and the response
  // head only, as Request::wholeTimeout off does for one request.
  bool wholeTimeout = true;
  // Reuse connections between requests of this client; off closes each after its request.
  bool keepAlive = false;
  // Off: a redirect response is itself the result. On: up to 10 redirects are followed; the
  // request's headers go along only while scheme, host and port stay those of the first
  // address (User-Agent, Accept and Accept-Encoding always do).
  bool followRedirects = false;
  // A PEM file of certificate authorities to trust instead of the system's (tests).
  std::string caFile;
};

struct Response {
  int status = 0;
  // The reason phrase of the final status line as the server wrote it; empty when it wrote
  // none (as HTTP/2 never does).
  std::string reason;
  Headers headers;   // of the final response, in order received
  std::string body;  // empty when the request had an onBody sink
  // Set only for requests with partialBody: why the body ended early.
  std::optional<Error> bodyError;

  // The first header with this name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  // The status and its reason phrase, "503 Service Unavailable": the server's phrase, or the
  // standard one when it sent none; the bare code when neither exists.
  std::string statusLine() const;
};

// The standard English reason phrase of an HTTP status; empty for one without.
std::string_view reasonPhrase(int status);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty (or when the method is POST or PUT)
  // When set, the body is streamed from here instead, with chunked transfer encoding: each call
  // fills up to size bytes of the buffer and returns how many it wrote; 0 ends the body. It is
  // called on the sending thread and no longer once the context ends. A request with such a body
  // is not repeated after a redirect.
  std::function<size_t(char* buffer, size_t size)> bodySource;
  // Off: the client's time-out bounds connect, TLS and the response head only; the context
  // bounds the transfer of the body.
  bool wholeTimeout = true;
  // The body is read up to this many bytes; the rest is not fetched and is no error.
  size_t maxBody = static_cast<size_t>(-1);
  // A body longer than this, counted after decompression, fails the request with
  // kTooLargeCode, unless maxBody cuts it first. Raise it only for transfers that something
  // else bounds, such as a download to a file or a measurement that ends with its time.
  size_t bodyLimit = kDefaultBodyLimit;
  // Called once with the final response's status and headers before its body; returning false
  // ends the request there, successfully, without reading the body.
  std::function<bool(const Response&)> onHead;
  // When set, the body goes here in pieces instead of into Response::body; returning false
  // stops reading (no error).
  std::function<bool(std::string_view)> onBody;
  // A body cut short by the transport normally fails the request; with this set the response
  // is returned with bodyError instead, holding what arrived.
  bool partialBody = false;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe to call from several threads at once.
  Result<Response> send(const Context& ctx, const Request& request) const;
  Result<Response> get(const Context& ctx, std::string url, Headers headers = {}) const;
  // Drops the kept connections of a keep-alive client; requests under way finish normally.
  void closeIdle();

  const Options& options() const { return options_; }

 private:
  struct Pool;
  Options options_;
  mutable std::mutex mu_;
  std::shared_ptr<Pool> pool_;  // kept connections; none without keep-alive
};

// "scheme://host[:port]" of an address, without path, query or user info: the part of an
// address that error texts show (a path may carry a subscription's token).
std::string origin(std::string_view url);

}  // namespace tw::http
