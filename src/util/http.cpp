#include "util/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "util/text.h"
#include "util/texts.h"

namespace tw::http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owning wrappers for the libcurl handles.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool hasHeader(const Headers& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(),
                     [&](const Header& h) { return equalsFoldAscii(h.first, name); });
}

// The words for a failed transfer, in one place: later code looks for these.
Error transportError(CURLcode code, CURL* easy, const char* detail, std::string_view where) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  std::string d = detail && *detail ? detail : curl_easy_strerror(code);
  auto make = [&](std::string words, const char* kind) {
    return Error(util::texts::requestFailed(where, words), kind);
  };
  auto byErrno = [&](std::string_view prefix) -> std::optional<Error> {
    switch (osErrno) {
      case ECONNREFUSED:
        return make(std::string(prefix) + "connection refused", kRefusedCode);
      case ECONNRESET:
        return make(std::string(prefix) + "connection reset by peer", kResetCode);
      case EPIPE:
        return make(std::string(prefix) + "broken pipe (connection reset)", kResetCode);
      case ETIMEDOUT:
        return make(std::string(prefix) + "i/o timeout", kTimeoutCode);
      default:
        return std::nullopt;
    }
  };
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return make("timeout awaiting response", kTimeoutCode);
    case CURLE_COULDNT_RESOLVE_HOST:
      return make("lookup: no such host", kNoHostCode);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make("socks lookup: no such host", kSocksCode);
    case CURLE_COULDNT_CONNECT: {
      if (auto e = byErrno("dial: ")) return *e;
      return make("dial: " + d, kTransportCode);
    }
    case CURLE_PROXY: {
      long px = 0;
      curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &px);
      switch (px) {
        case CURLPX_REPLY_CONNECTION_REFUSED:
          return make("socks connect: connection refused", kRefusedCode);
        case CURLPX_REPLY_HOST_UNREACHABLE:
          return make("socks connect: host unreachable", kSocksCode);
        case CURLPX_REPLY_NETWORK_UNREACHABLE:
          return make("socks connect: network unreachable", kSocksCode);
        case CURLPX_REPLY_TTL_EXPIRED:
          return make("socks connect: TTL expired (timeout)", kTimeoutCode);
        case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
          return make("socks connect: general SOCKS server failure", kSocksCode);
        case CURLPX_CLOSED:
        case CURLPX_RECV_CONNECT:
        case CURLPX_RECV_REQACK:
        case CURLPX_RECV_ADDRESS:
        case CURLPX_RECV_AUTH:
          if (auto e = byErrno("socks connect: ")) return *e;
          return make("socks connect: EOF", kEofCode);
        default:
          return make("socks connect: " + d, kSocksCode);
      }
    }
    case CURLE_GOT_NOTHING:
      return make("EOF", kEofCode);
    case CURLE_PARTIAL_FILE:
      return make("unexpected EOF", kEofCode);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      if (auto e = byErrno("")) return *e;
      return make("unexpected EOF", kEofCode);
    }
    case CURLE_SSL_CONNECT_ERROR: {
      if (auto e = byErrno("tls handshake: ")) return *e;
      return make("tls: " + d, kTlsCode);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return make("tls: " + d, kTlsCode);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return make(util::texts::kBadRequestURL, kTransportCode);
    case CURLE_TOO_MANY_REDIRECTS:
      return make("stopped after too many redirects", kTransportCode);
    default:
      if (auto e = byErrno("")) return *e;
      return make(d, kTransportCode);
  }
}

// What follows the code in a status line ("HTTP/1.1 503 Service Unavailable"), trimmed.
std::string reasonOf(std::string_view line) {
  size_t code = line.find(' ');
  if (code == std::string_view::npos) return {};
  std::string_view rest = line.substr(code + 1);
  size_t space = rest.find(' ');
  return space == std::string_view::npos ? std::string() : trim(rest.substr(space + 1));
}

}  // namespace

std::string origin(std::string_view url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(url.substr(0, start));
  out.append(authority);
  return out;
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsFoldAscii(h.first, name)) return h.second;
  return {};
}

std::string Response::statusLine() const {
  std::string_view phrase = reason.empty() ? reasonPhrase(status) : std::string_view(reason);
  std::string line = std::to_string(status);
  if (!phrase.empty()) line.append(" ").append(phrase);
  return line;
}

std::string_view reasonPhrase(int status) {
  static const std::map<int, std::string_view> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string_view() : it->second;
}

// The connection cache that keep-alive requests of one client share. libcurl calls the lock
// functions from whichever thread runs a transfer.
struct Client::Pool {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() { curl_share_cleanup(share); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[data].unlock();
  }
};

Client::Client(Options options) : options_(std::move(options)) {
  globalInit();
  if (options_.keepAlive) pool_ = std::make_shared<Pool>();
}

Client::~Client() = default;

void Client::closeIdle() {
  if (!options_.keepAlive) return;
  std::lock_guard lock(mu_);
  pool_ = std::make_shared<Pool>();  // the old cache closes when its last request ends
}

Result<Response> Client::get(const Context& ctx, std::string url, Headers headers) const {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(ctx, r);
}

namespace {

constexpr int kMaxRedirects = 10;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A parsed address; null when it does not parse.
Url parseUrl(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

std::string urlPart(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

// "scheme://host:port" of an address in lower case, with the scheme's port filled in: what must
// stay the same for a redirect to carry the caller's headers, as libcurl decides for
// credentials. Empty when the address does not parse.
std::string authorityKey(const std::string& url) {
  Url u = parseUrl(url);
  if (!u) return {};
  return asciiLower(urlPart(u.get(), CURLUPART_SCHEME)) + "://" +
         asciiLower(urlPart(u.get(), CURLUPART_HOST)) + ":" +
         urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// The address a Location header names, relative to the address that answered; empty when
// either does not parse.
std::string resolveReference(const std::string& base, const std::string& location) {
  Url u = parseUrl(base);
  if (!u || location.empty() ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
          CURLUE_OK)
    return {};
  return urlPart(u.get(), CURLUPART_URL);
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a request sends on one leg of a chain of redirects.
struct Leg {
  std::string method;
  std::string url;
  std::string body;
  Headers headers;
};

// The next leg after a redirect to `location`. Like browsers and libcurl: 303 turns every
// method but HEAD into GET, 301 and 302 turn POST into GET, 307 and 308 repeat the request.
// Headers that could name the user stay behind once the address leaves the first origin.
Leg redirected(Leg leg, long status, std::string location, const std::string& firstAuthority) {
  if ((status == 303 && leg.method != "HEAD") ||
      ((status == 301 || status == 302) && leg.method == "POST")) {
    leg.method = "GET";
    leg.body.clear();
  }
  leg.url = std::move(location);
  if (authorityKey(leg.url) != firstAuthority)
    std::erase_if(leg.headers, [](const Header& h) {
      return !equalsFoldAscii(h.first, "User-Agent") && !equalsFoldAscii(h.first, "Accept") &&
             !equalsFoldAscii(h.first, "Accept-Encoding");
    });
  return leg;
}

Error tooLarge(std::string_view where, size_t limit) {
  return Error(util::texts::requestFailed(where, util::texts::bodyOver(limit)), kTooLargeCode);
}

// State of one transfer that the libcurl callbacks reach.
struct Transfer {
  const Request* req = nullptr;
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  std::string_view where;
  const std::string* url = nullptr;           // of this leg
  std::optional<Clock::time_point> deadline;  // of the whole request, when it has one
  bool follow = false;                        // a redirect ends this leg instead of answering
  Response resp;
  bool headDone = false;     // a final (non-1xx) response head has arrived
  bool headSent = false;     // onHead has been called
  bool stoppedByUs = false;  // the body limit, onHead or onBody ended the transfer
  size_t bodyBytes = 0;
  std::string redirectTo;      // set when this leg answered with a redirect to follow
  std::optional<Error> ended;  // the context, a time-out or a size limit ended the transfer

  // Checked in every callback, so that even decompression, which produces data without
  // waiting for the network, stops at the time-out or the cancellation.
  bool overTime() {
    if (ctx->done()) {
      ended = ctx->err().wrap(util::texts::requestTo(where));
      return true;
    }
    if (deadline && Clock::now() >= *deadline) {
      ended = Error(util::texts::requestFailed(where, "timeout awaiting response"), kTimeoutCode);
      return true;
    }
    return false;
  }

  bool deliverHead() {
    if (headSent) return true;
    headSent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    if (req->onHead && !req->onHead(resp)) {
      stoppedByUs = true;
      return false;
    }
    return true;
  }

  // At the blank line that ends a final head: whether this leg is a redirect to follow.
  bool takeRedirect() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) headDone = true;
    if (!follow || !isFollowedRedirect(status)) return false;
    redirectTo = resolveReference(*url, resp.header("Location"));
    if (redirectTo.empty()) return false;
    stoppedByUs = true;  // the redirect's own body is not needed
    return true;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (t->overTime()) return 0;
    if (startsWith(line, "HTTP/")) {
      t->resp.headers.clear();  // a new response after a 1xx
      t->resp.reason = reasonOf(line);
      return line.size();
    }
    std::string_view trimmed = trimView(line);
    if (trimmed.empty()) return t->takeRedirect() ? 0 : line.size();
    auto colon = trimmed.find(':');
    if (colon != std::string_view::npos)
      t->resp.headers.emplace_back(std::string(trimView(trimmed.substr(0, colon))),
                                   std::string(trimView(trimmed.substr(colon + 1))));
    return line.size();
  }

  static size_t onRead(char* buffer, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->overTime()) return CURL_READFUNC_ABORT;
    return t->req->bodySource(buffer, size * n);
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (t->overTime()) return 0;
    t->headDone = true;
    if (!t->deliverHead()) return 0;
    const Request& r = *t->req;
    size_t take = std::min(len, r.maxBody - t->bodyBytes);
    const bool over = take > r.bodyLimit - t->bodyBytes;
    if (over) take = r.bodyLimit - t->bodyBytes;
    std::string_view piece(data, take);
    t->bodyBytes += take;
    if (r.onBody) {
      if (take && !r.onBody(piece)) {
        t->stoppedByUs = true;
        return 0;
      }
    } else {
      t->resp.body.append(piece);
    }
    if (over) {
      t->ended = tooLarge(t->where, r.bodyLimit);
      return 0;
    }
    if (take < len || t->bodyBytes == r.maxBody) {
      t->stoppedByUs = true;
      return take == len ? len - 1 : 0;  // anything but len ends the transfer
    }
    return len;
  }
};

// Appends a header line; false when out of memory.
bool appendHeader(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

void setProxy(CURL* h, int socksPort) {
  if (socksPort > 0) {
    std::string proxy = "socks5h://127.0.0.1:" + std::to_string(socksPort);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" also ignores proxies from the environment
  }
  // "" sends every host through the proxy chosen above, whatever no_proxy or NO_PROXY say: a
  // request meant for a core's SOCKS port must never go direct.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
}

void setMethodAndBody(CURL* h, const Leg& leg) {
  const std::string& method = leg.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !leg.body.empty()) {
    if (method != "GET" && method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!leg.body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(leg.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, leg.body.data());
      if (method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }
  }
}

// Wakes a waiting transfer when its context is cancelled. The cancelling thread may run the
// callback just after the transfer has ended and its handle is gone, so the handle is reached
// only through this record, which the transfer clears before it frees the handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void forget() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Drives the transfer until it ends, the context ends or the head does not come in time.
CURLcode perform(CURLM* m, Transfer& t, const Context& ctx, std::chrono::milliseconds timeout) {
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  auto wake = ctx.onCancel([waker] { waker->wake(); });
  const auto headDeadline = Clock::now() + timeout;
  for (;;) {
    int running = 0;
    curl_multi_perform(m, &running);
    if (!running || t.ended) break;
    if (t.overTime()) break;
    auto now = Clock::now();
    if (!t.headDone && now >= headDeadline) {
      t.ended = Error(util::texts::requestFailed(t.where, "timeout awaiting response headers"),
                      kTimeoutCode);
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    auto until = [&](Clock::time_point at) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(at - now));
    };
    if (!t.headDone) until(headDeadline);
    if (t.deadline) until(*t.deadline);
    if (auto d = ctx.deadline()) until(*d);
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait.count())), nullptr);
  }
  waker->forget();  // the caller frees the handle next
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  return result;
}

// One leg of a request: the request itself, or its repetition after a redirect. `share` is the
// client's connection cache, or null without keep-alive.
Result<Response> sendLeg(const Context& ctx, const Options& options, CURLSH* share,
                         const Request& request, const Leg& leg, std::string_view where,
                         std::optional<Clock::time_point> deadline, std::string* redirectTo) {
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  auto failed = [&] {
    return Error(util::texts::requestFailed(where, util::texts::kCannotPrepareRequest));
  };
  if (!easy || !multi) return failed();
  CURL* h = easy.get();

  Transfer t;
  t.req = &request;
  t.ctx = &ctx;
  t.easy = h;
  t.where = where;
  t.url = &leg.url;
  t.deadline = deadline;
  t.follow = options.followRedirects;
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto msLeft = [](std::chrono::nanoseconds d) {
    return static_cast<long>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
  };
  const long timeoutMs = msLeft(options.timeout);

  curl_easy_setopt(h, CURLOPT_URL, leg.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Without it, dropping a handle waits for a host-name lookup to finish, however long the
  // system's resolver takes; with it the lookup thread is left to end on its own.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  if (deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, msLeft(*deadline - Clock::now()));
  setProxy(h, options.socksPort);
  if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
  if (share) {
    curl_easy_setopt(h, CURLOPT_SHARE, share);
  } else {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }

  // Like most HTTP clients, ask for gzip and unpack it, unless the caller chose an encoding.
  if (!hasHeader(leg.headers, "Accept-Encoding"))
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  Slist headers;
  for (const auto& [name, value] : leg.headers)
    if (!appendHeader(headers, value.empty() ? name + ";" : name + ": " + value)) return failed();
  // libcurl adds "Expect: 100-continue" to large bodies; no server here expects it.
  if (!hasHeader(leg.headers, "Expect")) (void)appendHeader(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.bodySource) {
    // Unknown length: chunked, so the source decides when the body ends.
    (void)appendHeader(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (leg.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, leg.method.c_str());
  } else {
    setMethodAndBody(h, leg);
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  curl_multi_add_handle(multi.get(), h);
  CURLcode result = perform(multi.get(), t, ctx, options.timeout);
  curl_multi_remove_handle(multi.get(), h);
  if (t.ended) {
    if (!t.headSent || !request.partialBody) return *t.ended;
    t.resp.bodyError = *t.ended;
    return std::move(t.resp);
  }
  if (result == CURLE_WRITE_ERROR && t.stoppedByUs) result = CURLE_OK;
  if (result != CURLE_OK) {
    Error e = transportError(result, h, errbuf, where);
    if (!t.headSent || !request.partialBody) return e;
    t.resp.bodyError = e;
    return std::move(t.resp);
  }
  if (!t.redirectTo.empty()) {
    *redirectTo = std::move(t.redirectTo);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    return std::move(t.resp);
  }
  if (!t.headSent) (void)t.deliverHead();
  return std::move(t.resp);
}

}  // namespace

Result<Response> Client::send(const Context& ctx, const Request& request) const {
  const std::string where = origin(request.url);
  if (ctx.done()) return ctx.err().wrap(util::texts::requestTo(where));
  // The connection cache must outlive the handles that use it.
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(mu_);
    pool = pool_;
  }
  std::optional<Clock::time_point> deadline;
  if (request.wholeTimeout && options_.wholeTimeout) deadline = Clock::now() + options_.timeout;
  Leg leg{asciiUpper(request.method.empty() ? "GET" : request.method), request.url, request.body,
          request.headers};
  const std::string first = authorityKey(request.url);
  for (int redirects = 0;; ++redirects) {
    std::string next;
    auto resp =
        sendLeg(ctx, options_, pool ? pool->share : nullptr, request, leg, where, deadline, &next);
    if (!resp.ok() || next.empty() || request.bodySource) return resp;
    if (redirects == kMaxRedirects)
      return Error(util::texts::requestFailed(where, "stopped after too many redirects"),
                   kTransportCode);
    leg = redirected(std::move(leg), resp->status, std::move(next), first);
  }
}

}  // namespace tw::http
