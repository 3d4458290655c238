#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/pipeline/host.h"

namespace tw::engine::pipeline {

namespace {

std::vector<std::string> ipv4Of(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> out;
  char text[INET_ADDRSTRLEN];
  for (addrinfo* a = found; a; a = a->ai_next) {
    in_addr v4{};
    if (a->ai_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (inet_ntop(AF_INET, &v4, text, sizeof text)) out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

// Lookups of one round at once: enough that a few slow names do not hold the rest back, few
// enough that thousands of names cost no thousands of threads.
constexpr size_t kLookupThreads = 32;

// One round of lookups. getaddrinfo cannot be interrupted and the resolver may not answer for
// many seconds, so the lookups run on threads of their own that share nothing with the caller
// but this record, each taking the next name until none is left or the caller has gone; the
// caller stops waiting at its deadline.
struct Answers {
  explicit Answers(std::vector<std::string> n, LookupFn fn)
      : names(std::move(n)), lookup(std::move(fn)) {}
  const std::vector<std::string> names;
  const LookupFn lookup;
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;         // under mu: the first name no thread has taken
  size_t arrived = 0;      // under mu
  bool abandoned = false;  // under mu: the caller returned, so no name is taken any more
  std::vector<std::pair<std::string, std::vector<std::string>>> got;  // under mu

  void work() {
    for (;;) {
      std::string name;
      {
        std::lock_guard lock(mu);
        if (abandoned || next >= names.size()) return;
        name = names[next++];
      }
      auto ips = lookup(name);
      std::lock_guard lock(mu);
      arrived++;
      got.emplace_back(std::move(name), std::move(ips));
      cv.notify_all();
    }
  }
};

}  // namespace

std::string ownExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || size_t(n) >= buf.size()) return {};
  buf.resize(size_t(n));
  return buf;
}

std::map<std::string, std::vector<std::string>> resolveAhead(const Context& ctx,
                                                             const std::vector<std::string>& names,
                                                             Clock::duration timeout) {
  return resolveAhead(ctx, names, timeout, ipv4Of);
}

std::map<std::string, std::vector<std::string>> resolveAhead(const Context& ctx,
                                                             const std::vector<std::string>& names,
                                                             Clock::duration timeout,
                                                             const LookupFn& lookup) {
  std::map<std::string, std::vector<std::string>> result;
  if (names.empty()) return result;
  auto answers = std::make_shared<Answers>(names, lookup);
  const size_t asked = names.size();
  size_t started = 0;
  for (; started < std::min(kLookupThreads, asked); ++started) {
    try {
      std::thread([answers] { answers->work(); }).detach();
    } catch (const std::system_error&) {
      break;  // the threads already there take every name
    }
  }
  if (started == 0) return result;
  auto deadline = Clock::now() + timeout;
  if (auto d = ctx.deadline()) deadline = std::min(deadline, *d);
  auto wake = ctx.onCancel([answers] {
    std::lock_guard lock(answers->mu);
    answers->cv.notify_all();
  });
  std::unique_lock lock(answers->mu);
  answers->cv.wait_until(lock, deadline, [&] { return answers->arrived >= asked || ctx.done(); });
  answers->abandoned = true;
  for (auto& [name, ips] : answers->got)
    if (!ips.empty()) result[name] = std::move(ips);
  return result;
}

}  // namespace tw::engine::pipeline
