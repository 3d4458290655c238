// The test core: a small stand-in for the proxy core with its command line ("run -c FILE",
// "run -test -c FILE", "version"). It reads the configuration, serves its SOCKS5 and HTTP
// inbounds by connecting directly (to loopback only, unless told otherwise), routes by the
// configuration's rules and logs their hits as the core does, counts bytes per outbound and
// serves them with observatory entries on the metrics endpoint "/debug/vars", can bring up a
// TUN interface for a "tun" inbound, and fails on request. Every listener is open by the time the
// first inbound accepts connections, which is what the runner waits for.
//
// Faults come from the configuration's top-level member "testcore" or, when that is absent,
// from the environment variable TESTCORE_FAULTS (the same JSON object):
//   "refuseStart": true          print a start failure and exit 23
//   "rejectTest": true           "-test" rejects the configuration (exit 1)
//   "startDelayMs": N            wait before listening
//   "exitAfterMs": N             exit after N ms with "exitCode" (default 1)
//   "stall": true                accept connections but never answer them
//   "connectDelayMs": N          wait before each outgoing connection
//   "holdUntil": "PATH"          hold each outgoing connection until the file exists (a gate
//                                the test opens)
//   "failTargets": ["host", ...] outgoing connections to these hosts fail
//   "printLines": ["...", ...]   print these lines at start
//   "bigLineBytes": N            print one line of N bytes at start
//   "observatory": {tag: {"alive": bool, "delay": ms}}   entries served on the metrics page
//   "allowAnyTarget": true       connect to non-loopback addresses (inside a test's namespace)
//
// The TUN inbound routes what its settings' "autoSystemRoutingTable" names into the interface
// ("0.0.0.0/0" as its two halves, so it wins over a default route), counts the IPv4 packets it
// reads by destination and protocol, and serves the counts as "tun" on the metrics endpoint
// ({"203.0.113.1/udp": 3}).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ojson/ojson.h"
#include "support/netio.h"
#include "util/text.h"

namespace {

using tw::ojson::Array;
using tw::ojson::Object;
using tw::ojson::Value;

std::mutex logMu;

void logLine(const std::string& level, const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard lock(logMu);
  std::printf("%s.000000 [%s] %s\n", stamp, level.c_str(), text.c_str());
  std::fflush(stdout);
}

struct Counter {
  std::atomic<int64_t> up{0}, down{0};
};

struct Rule {
  std::string tag, outbound, balancer;
  std::vector<std::string> domains, ips;
  std::vector<std::pair<int, int>> ports;
};

struct Core {
  Object faults;
  std::map<std::string, std::string> hosts;  // dns.hosts
  std::vector<std::string> outboundTags;
  std::map<std::string, std::string> outboundProtocol;
  std::map<std::string, std::vector<std::string>> balancers;  // tag -> selectors
  std::vector<Rule> rules;
  std::map<std::string, Counter> counters;
  std::vector<std::string> observed;  // outbound tags under observation
  std::mutex tunMu;
  std::map<std::string, int64_t> tunPackets;  // "destination/protocol" -> packets read

  // Filled before any connection, so threads only read the maps.
  Counter& counter(const std::string& tag) {
    auto it = counters.find(tag);
    return it != counters.end() ? it->second : counters.at("");
  }
};

bool flag(const Object& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->second.isBool() && it->second.asBool();
}

std::vector<std::string> strings(const Array& a) {
  std::vector<std::string> out;
  for (const auto& v : a)
    if (v.isString()) out.push_back(v.asString());
  return out;
}

// ---- routing ----

bool ipInCidr(const std::string& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  std::string net = cidr.substr(0, slash);
  unsigned char a[16], b[16];
  int fam = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(fam, ip.c_str(), a) != 1 || inet_pton(fam, net.c_str(), b) != 1) return false;
  int bits =
      slash == std::string::npos ? (fam == AF_INET ? 32 : 128) : std::stoi(cidr.substr(slash + 1));
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool domainMatches(const std::string& host, const std::string& entry) {
  if (tw::startsWith(entry, "full:")) return host == entry.substr(5);
  if (tw::startsWith(entry, "domain:")) {
    std::string d = entry.substr(7);
    return host == d || tw::endsWith(host, "." + d);
  }
  if (tw::startsWith(entry, "keyword:")) return tw::contains(host, entry.substr(8));
  if (tw::startsWith(entry, "geosite:") || tw::startsWith(entry, "regexp:")) return false;
  return tw::contains(host, entry);
}

bool ruleMatches(const Rule& r, const std::string& host, int port) {
  bool any = false;
  if (!r.domains.empty()) {
    any = true;
    bool hit = false;
    for (const auto& d : r.domains) hit = hit || domainMatches(host, d);
    if (!hit) return false;
  }
  if (!r.ips.empty()) {
    any = true;
    bool hit = false;
    for (const auto& c : r.ips)
      hit = hit || (!tw::startsWith(c, "geoip:") && ipInCidr(host, c)) ||
            (c == "geoip:private" &&
             (ipInCidr(host, "127.0.0.0/8") || ipInCidr(host, "10.0.0.0/8") ||
              ipInCidr(host, "192.168.0.0/16") || ipInCidr(host, "172.16.0.0/12")));
    if (!hit) return false;
  }
  if (!r.ports.empty()) {
    any = true;
    bool hit = false;
    for (auto [lo, hi] : r.ports) hit = hit || (port >= lo && port <= hi);
    if (!hit) return false;
  }
  return any;
}

std::string route(Core& core, const std::string& host, int port, const std::string& inboundTag) {
  const std::string dest = "tcp:" + host + ":" + std::to_string(port);
  for (const auto& r : core.rules) {
    if (!ruleMatches(r, host, port)) continue;
    std::string out = r.outbound;
    if (!r.balancer.empty()) {
      auto b = core.balancers.find(r.balancer);
      if (b != core.balancers.end())
        for (const auto& sel : b->second)
          for (const auto& t : core.outboundTags)
            if (out.empty() && tw::startsWith(t, sel)) out = t;
      logLine("Info", "app/dispatcher: balancer [" + r.balancer + "] picked [" + out + "]");
    }
    if (!r.tag.empty())
      logLine("Info", "app/dispatcher: Hit route rule: [" + r.tag + "] so taking detour [" + out +
                          "] for [" + dest + "]");
    else
      logLine("Info", "app/dispatcher: taking detour [" + out + "] for [" + dest + "]");
    return out;
  }
  std::string out = core.outboundTags.empty() ? "" : core.outboundTags.front();
  logLine("Info", "app/dispatcher: default route [" + out + "] for [" + dest + "] from [" +
                      inboundTag + "]");
  return out;
}

// ---- sockets ----

// Connects to host:port directly; -1 on failure.
int dial(Core& core, std::string host, int port) {
  for (const auto& f : strings(tw::ojson::ArrayOf(core.faults, "failTargets")))
    if (f == host) return -1;
  if (auto it = core.hosts.find(host); it != core.hosts.end()) host = it->second;
  if (int64_t d = tw::ojson::Int64(core.faults, "connectDelayMs", 0); d > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(d));
  if (std::string gate = tw::ojson::String(core.faults, "holdUntil"); !gate.empty())
    while (::access(gate.c_str(), F_OK) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return tw::testsupport::dialTcp(host, port, flag(core.faults, "allowAnyTarget"));
}

void countedRelay(int client, int up, Counter& c) {
  tw::testsupport::relay(client, up,
                         [&](bool upstream, int64_t n) { (upstream ? c.up : c.down) += n; });
}

// Ends a connection the way a core does when its outbound fails: the client reads an end of
// stream (closing with its request unread would reset the connection instead).
void closeGently(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Opens the routed connection, or fails for a blackhole outbound or a failed dial.
int open(Core& core, const std::string& host, int port, const std::string& inbound,
         std::string* outbound) {
  *outbound = route(core, host, port, inbound);
  auto proto = core.outboundProtocol.find(*outbound);
  if (proto != core.outboundProtocol.end() && proto->second == "blackhole") return -1;
  int fd = dial(core, host, port);
  if (fd < 0) logLine("Info", "proxy: failed to dial " + host + ":" + std::to_string(port));
  return fd;
}

void serveSocks(Core& core, int fd, const std::string& tag) {
  auto req = tw::testsupport::readSocksRequest(fd);
  if (!req) return;
  const std::string host = req->host;
  const int port = req->port;
  auto reply = [&](unsigned char code) { return tw::testsupport::socksReply(fd, code); };
  if (req->command != 1) {
    reply(7);
    return;
  }
  // Like the real core, answer at once and connect afterwards: a failure shows as an early
  // close of the connection.
  if (!reply(0)) return;
  std::string outbound;
  int up = open(core, host, port, tag, &outbound);
  if (up < 0) {
    closeGently(fd);
    return;
  }
  countedRelay(fd, up, core.counter(outbound));
  ::close(up);
}

void serveHttp(Core& core, int fd, const std::string& tag) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (::read(fd, &c, 1) != 1) return;
    head.push_back(c);
  }
  std::istringstream in(head);
  std::string method, target, version;
  in >> method >> target >> version;
  std::string host;
  int port = 80;
  std::string rest;  // what goes to the target first
  if (method == "CONNECT") {
    auto colon = target.rfind(':');
    host = target.substr(0, colon);
    port = std::stoi(target.substr(colon + 1));
  } else {
    if (!tw::startsWith(target, "http://")) {
      tw::testsupport::writeFull(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 47);
      return;
    }
    std::string hostPort = target.substr(7);
    std::string path = "/";
    if (auto slash = hostPort.find('/'); slash != std::string::npos) {
      path = hostPort.substr(slash);
      hostPort = hostPort.substr(0, slash);
    }
    host = hostPort;
    if (auto colon = hostPort.rfind(':'); colon != std::string::npos) {
      host = hostPort.substr(0, colon);
      port = std::stoi(hostPort.substr(colon + 1));
    }
    rest = method + " " + path + " " + version + head.substr(head.find("\r\n"));
  }
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string outbound;
  int up = open(core, host, port, tag, &outbound);
  if (up < 0) {
    tw::testsupport::writeFull(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                               55);
    return;
  }
  if (method == "CONNECT") {
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!tw::testsupport::writeFull(fd, ok, sizeof ok - 1)) {
      ::close(up);
      return;
    }
  } else {
    tw::testsupport::writeFull(up, rest.data(), rest.size());
    core.counter(outbound).up += int64_t(rest.size());
  }
  countedRelay(fd, up, core.counter(outbound));
  ::close(up);
}

// A socket bound to addr:port that does not listen yet (connections to it are refused); -1 with
// errno on failure.
int bindOn(const std::string& addr, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd >= 0 && ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    fd = -1;
    errno = e;
  }
  freeaddrinfo(res);
  return fd;
}

void acceptLoop(Core& core, int lfd, std::string protocol, std::string tag) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([&core, fd, protocol, tag] {
      if (flag(core.faults, "stall")) {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      } else if (protocol == "socks") {
        serveSocks(core, fd, tag);
      } else {
        serveHttp(core, fd, tag);
      }
      ::close(fd);
    }).detach();
  }
}

// Runs the ip tool with the arguments and waits; true when it succeeded.
bool runIp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string ip = "/usr/sbin/ip";
  argv.push_back(ip.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(ip.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The key an IPv4 packet is counted under, or empty for anything else.
std::string packetKey(const unsigned char* p, ssize_t n) {
  if (n < 20 || (p[0] >> 4) != 4) return {};
  char dst[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, p + 16, dst, sizeof dst);
  const int proto = p[9];
  const std::string name = proto == IPPROTO_UDP    ? "udp"
                           : proto == IPPROTO_TCP  ? "tcp"
                           : proto == IPPROTO_ICMP ? "icmp"
                                                   : std::to_string(proto);
  return std::string(dst) + "/" + name;
}

// Brings up a TUN interface of the given name with its routes; its packets are counted and
// dropped.
bool startTun(Core& core, const std::string& name, const std::vector<std::string>& routes) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq up{};
  std::memcpy(up.ifr_name, ifr.ifr_name, IFNAMSIZ);
  ioctl(s, SIOCGIFFLAGS, &up);
  up.ifr_flags |= IFF_UP | IFF_RUNNING;
  bool ok = ioctl(s, SIOCSIFFLAGS, &up) == 0;
  ::close(s);
  for (const std::string& r : routes) {
    std::vector<std::string> prefixes{r};
    if (r == "0.0.0.0/0") prefixes = {"0.0.0.0/1", "128.0.0.0/1"};
    for (const std::string& prefix : prefixes)
      ok = ok && runIp({"route", "add", prefix, "dev", name});
  }
  std::thread([fd, &core] {
    unsigned char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::string key = packetKey(buf, n);
      if (key.empty()) continue;
      std::lock_guard lock(core.tunMu);
      ++core.tunPackets[key];
    }
  }).detach();
  return ok;
}

std::string metricsJson(Core& core) {
  Object outbound;
  for (auto& [tag, c] : core.counters)
    outbound[tag] = Object{{"uplink", Value(int64_t(c.up))}, {"downlink", Value(int64_t(c.down))}};
  Object observatory;
  int i = 0;
  for (const auto& tag : core.observed)
    observatory[tag] = Object{{"alive", Value(true)},
                              {"delay", Value(int64_t(10 + 10 * i++))},
                              {"outbound_tag", Value(tag)}};
  if (const Object* o = tw::ojson::ObjectOf(core.faults, "observatory"))
    for (const auto& [tag, v] : *o) {
      if (!v.isObject()) continue;
      Object e = v.asObject();
      e["outbound_tag"] = Value(tag);
      observatory[tag] = e;
    }
  Object tun;
  {
    std::lock_guard lock(core.tunMu);
    for (const auto& [key, n] : core.tunPackets) tun[key] = Value(n);
  }
  Object root{
      {"stats", Object{{"outbound", outbound}}}, {"observatory", observatory}, {"tun", tun}};
  return tw::ojson::Encode(Value(root)).valueOr("{}");
}

std::vector<std::pair<int, int>> ports(const Value& v) {
  std::vector<std::pair<int, int>> out;
  std::string text = v.isString() ? v.asString() : v.isNumber() ? v.asNumber().text : "";
  for (const auto& part : tw::split(text, ",")) {
    std::string p = tw::trim(part);
    if (p.empty()) continue;
    auto dash = p.find('-');
    int lo = std::atoi(p.substr(0, dash).c_str());
    int hi = dash == std::string::npos ? lo : std::atoi(p.substr(dash + 1).c_str());
    out.emplace_back(lo, hi);
  }
  return out;
}

void load(Core& core, const Object& root) {
  if (const Object* f = tw::ojson::ObjectOf(root, "testcore")) {
    core.faults = *f;
  } else if (const char* env = std::getenv("TESTCORE_FAULTS")) {
    if (auto f = tw::ojson::DecodeObject(env)) core.faults = *f;
  }
  if (const Object* dns = tw::ojson::ObjectOf(root, "dns"))
    if (const Object* hosts = tw::ojson::ObjectOf(*dns, "hosts"))
      for (const auto& [name, v] : *hosts) {
        if (v.isString()) core.hosts[name] = v.asString();
        if (v.isArray() && !v.asArray().empty() && v.asArray()[0].isString())
          core.hosts[name] = v.asArray()[0].asString();
      }
  core.counters[""];
  for (const auto& o : tw::ojson::ArrayOf(root, "outbounds")) {
    if (!o.isObject()) continue;
    std::string tag = tw::ojson::String(o.asObject(), "tag");
    core.outboundTags.push_back(tag);
    core.outboundProtocol[tag] = tw::ojson::String(o.asObject(), "protocol");
    core.counters[tag];
  }
  for (const char* key : {"observatory", "burstObservatory"})
    if (const Object* obs = tw::ojson::ObjectOf(root, key))
      for (const auto& sel : strings(tw::ojson::ArrayOf(*obs, "subjectSelector")))
        for (const auto& t : core.outboundTags)
          if (tw::startsWith(t, sel)) core.observed.push_back(t);
  if (const Object* routing = tw::ojson::ObjectOf(root, "routing")) {
    for (const auto& b : tw::ojson::ArrayOf(*routing, "balancers"))
      if (b.isObject())
        core.balancers[tw::ojson::String(b.asObject(), "tag")] =
            strings(tw::ojson::ArrayOf(b.asObject(), "selector"));
    for (const auto& r : tw::ojson::ArrayOf(*routing, "rules")) {
      if (!r.isObject()) continue;
      const Object& o = r.asObject();
      Rule rule;
      rule.tag = tw::ojson::String(o, "ruleTag");
      rule.outbound = tw::ojson::String(o, "outboundTag");
      rule.balancer = tw::ojson::String(o, "balancerTag");
      rule.domains = strings(tw::ojson::ArrayOf(o, "domain"));
      rule.ips = strings(tw::ojson::ArrayOf(o, "ip"));
      if (auto it = o.find("port"); it != o.end()) rule.ports = ports(it->second);
      core.rules.push_back(rule);
    }
  }
}

int run(const std::string& path, bool test) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::printf("Failed to start: testcore: cannot open %s\n", path.c_str());
    return 23;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto root = tw::ojson::DecodeObject(text.str());
  if (!root) {
    std::printf("Failed to start: testcore: %s\n", root.error().text().c_str());
    return 23;
  }
  auto core = std::make_unique<Core>();
  load(*core, *root);
  if (test) {
    if (flag(core->faults, "rejectTest")) {
      std::printf("testcore: configuration rejected on request\n");
      return 1;
    }
    std::printf("Configuration OK.\n");
    return 0;
  }
  for (const auto& l : strings(tw::ojson::ArrayOf(core->faults, "printLines")))
    std::printf("%s\n", l.c_str());
  if (int64_t n = tw::ojson::Int64(core->faults, "bigLineBytes", 0); n > 0) {
    std::string big(size_t(n), 'x');
    std::fwrite(big.data(), 1, big.size(), stdout);
    std::printf("\nafter the big line\n");
  }
  std::fflush(stdout);
  if (flag(core->faults, "refuseStart")) {
    std::printf("Failed to start: testcore: refused on request\n");
    return 23;
  }
  if (int64_t d = tw::ojson::Int64(core->faults, "startDelayMs", 0); d > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(d));

  struct Inbound {
    int fd;
    std::string protocol, tag, address;
  };
  std::vector<Inbound> inbounds;
  for (const auto& b : tw::ojson::ArrayOf(*root, "inbounds")) {
    if (!b.isObject()) continue;
    const Object& o = b.asObject();
    std::string protocol = tw::ojson::String(o, "protocol");
    std::string tag = tw::ojson::String(o, "tag");
    if (protocol == "tun") {
      std::string name = "tun0";
      std::vector<std::string> routes;
      if (const Object* s = tw::ojson::ObjectOf(o, "settings")) {
        name = tw::ojson::StringOr(*s, "name", name);
        for (const Value& r : tw::ojson::ArrayOf(*s, "autoSystemRoutingTable"))
          if (r.isString()) routes.push_back(r.asString());
      }
      if (!startTun(*core, name, routes)) {
        std::printf("Failed to start: testcore: cannot create TUN %s: %s\n", name.c_str(),
                    std::strerror(errno));
        return 23;
      }
      logLine("Info", "tun: interface " + name + " is up");
      continue;
    }
    if (protocol != "socks" && protocol != "http") continue;
    std::string listen = tw::ojson::StringOr(o, "listen", "127.0.0.1");
    int port = int(tw::ojson::Int64(o, "port", 0));
    std::string address = listen + ":" + std::to_string(port);
    int fd = bindOn(listen, port);
    if (fd < 0) {
      std::printf("Failed to start: testcore: listen tcp %s: %s\n", address.c_str(),
                  std::strerror(errno));
      return 23;
    }
    inbounds.push_back({fd, protocol, tag, address});
  }
  httplib::Server metrics;
  if (const Object* m = tw::ojson::ObjectOf(*root, "metrics")) {
    std::string listen = tw::ojson::String(*m, "listen");
    auto colon = listen.rfind(':');
    if (colon != std::string::npos) {
      // Without cpp-httplib's SO_REUSEPORT: a port another program listens on must fail the
      // start, not be shared with it.
      metrics.set_socket_options([](socket_t fd) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      });
      metrics.Get("/debug/vars", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(metricsJson(*core), "application/json");
      });
      if (!metrics.bind_to_port(listen.substr(0, colon), std::atoi(listen.c_str() + colon + 1))) {
        std::printf("Failed to start: testcore: metrics listen %s failed\n", listen.c_str());
        return 23;
      }
      std::thread([&metrics] { metrics.listen_after_bind(); }).detach();
    }
  }
  // The runner takes a core whose first inbound accepts connections for started: the inbounds
  // start listening last to first, so every other listener is open by then.
  for (auto it = inbounds.rbegin(); it != inbounds.rend(); ++it) {
    if (::listen(it->fd, 128) != 0) {
      std::printf("Failed to start: testcore: listen tcp %s: %s\n", it->address.c_str(),
                  std::strerror(errno));
      return 23;
    }
    std::thread(acceptLoop, std::ref(*core), it->fd, it->protocol, it->tag).detach();
  }
  logLine("Warning", "core: Xray 25.1.1 started");
  if (int64_t ms = tw::ojson::Int64(core->faults, "exitAfterMs", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    logLine("Warning", "testcore: exiting on request");
    std::fflush(stdout);
    std::_Exit(int(tw::ojson::Int64(core->faults, "exitCode", 1)));
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "version" || args[0] == "-version")) {
    std::printf("Xray 25.1.1 (testcore)\n");
    return 0;
  }
  if (args.empty() || args[0] != "run") {
    std::fprintf(stderr, "usage: testcore run [-test] -c FILE | testcore version\n");
    return 2;
  }
  bool test = false;
  std::string config;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-test")
      test = true;
    else if ((args[i] == "-c" || args[i] == "-config") && i + 1 < args.size())
      config = args[++i];
  }
  if (config.empty()) {
    std::fprintf(stderr, "usage: testcore run [-test] -c FILE\n");
    return 2;
  }
  return run(config, test);
}
