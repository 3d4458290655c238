#include "util/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/text.h"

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
    return Error("запрос к " + std::string(where) + ": " + words, kind);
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
      return make("неверный адрес запроса", kTransportCode);
    case CURLE_TOO_MANY_REDIRECTS:
      return make("stopped after too many redirects", kTransportCode);
    default:
      if (auto e = byErrno("")) return *e;
      return make(d, kTransportCode);
  }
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

// State of one transfer that the libcurl callbacks reach.
struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  bool headDone = false;     // a final (non-1xx) response head has arrived
  bool headSent = false;     // onHead has been called
  bool stoppedByUs = false;  // the body limit, onHead or onBody ended the transfer
  size_t bodyBytes = 0;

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

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (startsWith(line, "HTTP/")) {
      t->resp.headers.clear();  // a new response (1xx, or a followed redirect)
      return line.size();
    }
    std::string_view trimmed = trimView(line);
    if (trimmed.empty()) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) t->headDone = true;
      return line.size();
    }
    auto colon = trimmed.find(':');
    if (colon != std::string_view::npos)
      t->resp.headers.emplace_back(std::string(trimView(trimmed.substr(0, colon))),
                                   std::string(trimView(trimmed.substr(colon + 1))));
    return line.size();
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    t->headDone = true;
    if (!t->deliverHead()) return 0;
    const Request& r = *t->req;
    size_t room = r.maxBody - t->bodyBytes;
    size_t take = std::min(len, room);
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
    if (take < len || t->bodyBytes == r.maxBody) {
      t->stoppedByUs = true;
      return take == len ? len - 1 : 0;  // anything but len ends the transfer
    }
    return len;
  }
};

}  // namespace

Result<Response> Client::send(const Context& ctx, const Request& request) const {
  std::string where = origin(request.url);
  if (ctx.done()) return ctx.err().wrap("запрос к " + where);

  // The connection cache must outlive the handles that use it: declared first, freed last.
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(mu_);
    pool = pool_;
  }
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) return Error("запрос к " + where + ": не удалось подготовить запрос");
  CURL* h = easy.get();

  Transfer t;
  t.req = &request;
  t.easy = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeoutMs = static_cast<long>(std::max<int64_t>(1, options_.timeout.count()));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  if (request.wholeTimeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (options_.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (options_.socksPort > 0) {
    std::string proxy = "socks5h://127.0.0.1:" + std::to_string(options_.socksPort);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" also ignores proxies from the environment
  }
  if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  if (pool) {
    curl_easy_setopt(h, CURLOPT_SHARE, pool->share);
  } else {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }

  // Like most HTTP clients, ask for gzip and unpack it, unless the caller chose an encoding.
  if (!hasHeader(request.headers, "Accept-Encoding"))
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  Slist headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Error("запрос к " + where + ": не удалось подготовить запрос");
    headers.release();
    headers.reset(next);
  }
  // libcurl adds "Expect: 100-continue" to large bodies; no server here expects it.
  if (!hasHeader(request.headers, "Expect")) {
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (next) {
      headers.release();
      headers.reset(next);
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const std::string method = asciiUpper(request.method.empty() ? "GET" : request.method);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !request.body.empty()) {
    if (method != "GET" && method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!request.body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  std::optional<Error> ended;  // set when the context or the head time-out ended the request
  {
    CURLM* m = multi.get();
    auto wake = ctx.onCancel([m] { curl_multi_wakeup(m); });
    const auto headDeadline = Clock::now() + options_.timeout;
    for (;;) {
      int running = 0;
      curl_multi_perform(m, &running);
      if (!running) break;
      if (ctx.done()) {
        ended = ctx.err().wrap("запрос к " + where);
        break;
      }
      auto now = Clock::now();
      if (!t.headDone && now >= headDeadline) {
        ended = Error("запрос к " + where + ": timeout awaiting response headers", kTimeoutCode);
        break;
      }
      auto wait = std::chrono::milliseconds(1000);
      if (!t.headDone)
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(headDeadline - now));
      if (auto left = ctx.remaining())
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
      curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait.count())), nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    curl_multi_remove_handle(m, h);
  }
  if (ended) {
    if (!t.headSent || !request.partialBody) return *ended;
    t.resp.bodyError = *ended;
    return std::move(t.resp);
  }
  if (result == CURLE_WRITE_ERROR && t.stoppedByUs) result = CURLE_OK;
  if (result != CURLE_OK) {
    Error e = transportError(result, h, errbuf, where);
    if (!t.headSent || !request.partialBody) return e;
    t.resp.bodyError = e;
    return std::move(t.resp);
  }
  if (!t.headSent && !t.deliverHead()) return std::move(t.resp);
  return std::move(t.resp);
}

}  // namespace tw::http
