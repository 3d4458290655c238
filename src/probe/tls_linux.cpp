// The TLS reach check over a plain socket: a TCP connection and a handshake, both bounded by the
// time-out and ended early by the context.
#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "probe/probe_internal.h"
#include "util/fd.h"
#include "util/weburl.h"

namespace tw::probe {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Waits for the socket in slices, so that a cancelled context ends the wait quickly.
bool waitFor(int fd, short events, const Context& ctx, Clock::time_point deadline) {
  while (!ctx.done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

using AddrList = std::unique_ptr<addrinfo, AddrFree>;

AddrList lookupNow(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return nullptr;
  return AddrList(found);
}

// A name lookup the caller may stop waiting for. getaddrinfo cannot be interrupted and the
// system's resolver may not answer for many seconds, so it runs on a thread of its own that
// shares nothing with the caller but this record.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  AddrList list;
};

AddrList lookupWithin(const std::string& host, const std::string& port, const Context& ctx,
                      Clock::time_point deadline) {
  if (AddrList numeric = lookupNow(host, port, AI_NUMERICHOST)) return numeric;
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      AddrList found = lookupNow(host, port, 0);
      std::lock_guard lock(lookup->mu);
      lookup->list = std::move(found);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: no answer
  }
  auto wake = ctx.onCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  if (auto d = ctx.deadline()) deadline = std::min(deadline, *d);
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait_until(lock, deadline, [&] { return lookup->done || ctx.done(); });
  return lookup->done ? std::move(lookup->list) : nullptr;
}

bool connectWithin(const std::string& hostPort, UniqueFd& sock, const Context& ctx,
                   Clock::time_point deadline) {
  HostPort hp = splitHostPort(hostPort);
  if (hp.host.empty() || !hp.port || hp.port->empty()) return false;
  AddrList list = lookupWithin(std::string(hp.host), std::string(*hp.port), ctx, deadline);
  if (!list) return false;
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    UniqueFd s(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) continue;
    if (connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS || !waitFor(s.get(), POLLOUT, ctx, deadline)) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    sock = std::move(s);
    return true;
  }
  return false;
}

}  // namespace

bool tlsReachable(const Context& ctx, const std::string& hostPort, Duration timeout) {
  // A peer that is no TLS server may close while the library still writes (its alert).
  SigpipeShield shield;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  UniqueFd sock;
  if (!connectWithin(hostPort, sock, ctx, deadline)) return false;
  std::unique_ptr<SSL_CTX, SslCtxFree> sslCtx(SSL_CTX_new(TLS_client_method()));
  if (!sslCtx) return false;
  // Only the handshake matters: who answers is not checked, and no server name is sent.
  SSL_CTX_set_verify(sslCtx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(sslCtx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.get()) != 1) return false;
  while (true) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) return true;
    int why = SSL_get_error(ssl.get(), rc);
    short events = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || !waitFor(sock.get(), events, ctx, deadline)) return false;
  }
}

}  // namespace tw::probe
