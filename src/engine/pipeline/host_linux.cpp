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

// The answers of one round of lookups. getaddrinfo cannot be interrupted and the resolver may
// not answer for many seconds, so each lookup runs on a thread of its own that shares nothing
// with the caller but this record; the caller stops waiting at its deadline.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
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
  std::map<std::string, std::vector<std::string>> result;
  if (names.empty()) return result;
  auto answers = std::make_shared<Answers>();
  size_t asked = 0;
  for (const std::string& name : names) {
    try {
      std::thread([answers, name] {
        auto ips = ipv4Of(name);
        std::lock_guard lock(answers->mu);
        answers->arrived++;
        answers->got.emplace_back(name, std::move(ips));
        answers->cv.notify_all();
      }).detach();
      ++asked;
    } catch (const std::system_error&) {
      break;  // no thread to be had: the names left get no answer
    }
  }
  auto deadline = Clock::now() + timeout;
  if (auto d = ctx.deadline()) deadline = std::min(deadline, *d);
  auto wake = ctx.onCancel([answers] {
    std::lock_guard lock(answers->mu);
    answers->cv.notify_all();
  });
  std::unique_lock lock(answers->mu);
  answers->cv.wait_until(lock, deadline, [&] { return answers->arrived >= asked || ctx.done(); });
  for (auto& [name, ips] : answers->got)
    if (!ips.empty()) result[name] = std::move(ips);
  return result;
}

}  // namespace tw::engine::pipeline
