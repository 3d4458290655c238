// Interfaces, addresses and routes over rtnetlink (libmnl), plus the few facts about an
// interface that only the driver or sysfs tell (driver name, wireless, device type).
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "netinfo/netinfo.h"
#include "netinfo/texts.h"
#include "util/file.h"
#include "util/ipaddr.h"
#include "util/syserr.h"
#include "util/text.h"

namespace tw::netinfo {
namespace {

// Owns one rtnetlink socket and the buffer of the request being built. Callers open it, then
// either dump a whole kind of object or build a message and pass it to exchange. The buffer and
// the sequence counter are unsynchronised, so an instance belongs to one thread; the queries below
// open their own.
class Netlink {
 public:
  static Result<std::unique_ptr<Netlink>> open() {
    mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!s) return sysError(texts::kCannotOpenSocket, errno);
    // The object takes the socket before the bind, so a failed bind closes it through the
    // destructor. errno is read for the error before that close can change it.
    auto nl = std::unique_ptr<Netlink>(new Netlink(s));
    if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
      return sysError(texts::kCannotBindSocket, errno);
    }
    // The kernel answers at once; the limit only keeps a broken socket from hanging a caller.
    timeval tv{2, 0};
    setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return nl;
  }
  ~Netlink() { mnl_socket_close(s_); }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // A fresh request message in the socket's buffer.
  nlmsghdr* message(uint16_t type, uint16_t flags) {
    // Refilling the buffer invalidates the header returned by an earlier call, so one message must
    // be finished and exchanged before the next is begun.
    req_.assign(MNL_SOCKET_BUFFER_SIZE, 0);
    nlmsghdr* nlh = mnl_nlmsg_put_header(req_.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    // mnl_cb_run compares this number with the answer's and fails on a mismatch, so a late reply
    // to an earlier request is not taken for the current one.
    nlh->nlmsg_seq = ++seq_;
    return nlh;
  }

  // Asks for every object of a kind, all address families (the zeroed header says AF_UNSPEC).
  template <class Header>
  Status dump(uint16_t type, mnl_cb_t cb, void* data, std::string_view what) {
    nlmsghdr* nlh = message(type, NLM_F_DUMP);
    mnl_nlmsg_put_extra_header(nlh, sizeof(Header));
    return exchange(nlh, cb, data, what);
  }

  // Sends the message and feeds every answer to cb until the kernel ends the exchange (the end
  // of a dump, or the acknowledgement of a request).
  Status exchange(nlmsghdr* nlh, mnl_cb_t cb, void* data, std::string_view what) {
    // mnl_cb_run reports the end of a dump or a zero-error acknowledgement as MNL_CB_STOP. A
    // request that is not a dump therefore needs NLM_F_ACK; without it the loop would go on
    // reading after the answer until the receive limit expired.
    if (mnl_socket_sendto(s_, nlh, nlh->nlmsg_len) < 0) {
      return sysError(texts::requestNotSent(what), errno);
    }
    // A dump may arrive in several datagrams, each holding many messages. One that exceeds the
    // buffer makes libmnl fail with ENOSPC, so the exchange ends in an error and not in a cut
    // list.
    std::vector<char> buf(32768);
    unsigned portid = mnl_socket_get_portid(s_);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(s_, buf.data(), buf.size());
      // The two-second limit applies to one receive, not to the whole exchange, and its expiry
      // also ends here.
      if (n < 0) return sysError(texts::noAnswer(what), errno);
      int r = mnl_cb_run(buf.data(), n, nlh->nlmsg_seq, portid, cb, data);
      if (r == MNL_CB_STOP) return okStatus();
      // A refusal by the kernel arrives as an error message; mnl_cb_run puts its code into errno,
      // which is how DeleteLink's caller gets to see ENODEV.
      if (r < 0) return sysError(what, errno);
    }
  }

 private:
  explicit Netlink(mnl_socket* s) : s_(s) {}
  mnl_socket* s_;
  std::vector<char> req_;
  uint32_t seq_ = static_cast<uint32_t>(time(nullptr));
};

// The data must hold 4 bytes for AF_INET or 16 for AF_INET6, since inet_ntop gets no length; the
// attribute callbacks check the payload size first. Any other family gives an empty text.
std::string addressText(int family, const void* data) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, data, buf, sizeof buf)) return {};
  return buf;
}

// ---- links

int linkInfoAttr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) {
    static_cast<Link*>(data)->kind = mnl_attr_get_str(attr);
  }
  return MNL_CB_OK;
}

// An attribute that is missing or malformed leaves its field at the default. For operState that is
// 0, IF_OPER_UNKNOWN, which makes linkUp fall back on the lower-layer flag.
int linkAttr(const nlattr* attr, void* data) {
  auto* link = static_cast<Link*>(data);
  switch (mnl_attr_get_type(attr)) {
    case IFLA_IFNAME:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) link->name = mnl_attr_get_str(attr);
      break;
    case IFLA_IFALIAS:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) link->alias = mnl_attr_get_str(attr);
      break;
    case IFLA_OPERSTATE:
      if (mnl_attr_validate(attr, MNL_TYPE_U8) >= 0) link->operState = mnl_attr_get_u8(attr);
      break;
    case IFLA_LINKINFO:
      mnl_attr_parse_nested(attr, linkInfoAttr, link);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int linkMessage(const nlmsghdr* nlh, void* data) {
  auto* links = static_cast<std::vector<Link>*>(data);
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  Link link;
  link.index = static_cast<uint32_t>(ifi->ifi_index);
  link.type = ifi->ifi_type;
  link.flags = ifi->ifi_flags;
  mnl_attr_parse(nlh, sizeof(*ifi), linkAttr, &link);
  // Has to follow the attribute parse, because operState comes from an attribute while the flags
  // come from the fixed header.
  link.up = linkUp(link.flags, link.operState);
  links->push_back(std::move(link));
  return MNL_CB_OK;
}

// ---- addresses

struct AddrEntry {
  uint32_t index = 0;
  std::string text;
};

// Collects both address attributes of one message, since the choice between them can be made only
// after the whole message has been read. The family is set beforehand because the attributes do
// not carry it.
struct AddrParse {
  int family = 0;
  std::string local, address;
};

int addrAttr(const nlattr* attr, void* data) {
  auto* p = static_cast<AddrParse*>(data);
  auto type = mnl_attr_get_type(attr);
  if (type != IFA_LOCAL && type != IFA_ADDRESS) return MNL_CB_OK;
  size_t want = p->family == AF_INET ? 4 : 16;
  // A payload shorter than the family's address is ignored; converting it would read past the
  // attribute.
  if (mnl_attr_get_payload_len(attr) < want) return MNL_CB_OK;
  auto text = addressText(p->family, mnl_attr_get_payload(attr));
  (type == IFA_LOCAL ? p->local : p->address) = text;
  return MNL_CB_OK;
}

int addrMessage(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<AddrEntry>*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return MNL_CB_OK;
  AddrParse p{ifa->ifa_family, {}, {}};
  mnl_attr_parse(nlh, sizeof(*ifa), addrAttr, &p);
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is the interface's own.
  const auto& own = p.local.empty() ? p.address : p.local;
  if (own.empty()) return MNL_CB_OK;
  // The prefix length comes from the header, not from an attribute: 24 there appends "/24" to the
  // address text.
  out->push_back({ifa->ifa_index, own + "/" + std::to_string(ifa->ifa_prefixlen)});
  return MNL_CB_OK;
}

// ---- routes

struct RouteParse {
  // Must be set before the attributes are parsed, because routeAttr takes the address length from
  // its family.
  const rtmsg* rtm = nullptr;
  Route route;
  // Points into the receive buffer, so it is valid only while the callback handles this message.
  const nlattr* multipath = nullptr;
};

int routeAttr(const nlattr* attr, void* data) {
  auto* p = static_cast<RouteParse*>(data);
  size_t alen = p->rtm->rtm_family == AF_INET ? 4 : 16;
  switch (mnl_attr_get_type(attr)) {
    case RTA_OIF:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) p->route.index = mnl_attr_get_u32(attr);
      break;
    case RTA_GATEWAY:
      if (mnl_attr_get_payload_len(attr) >= alen) {
        p->route.gateway = addressText(p->rtm->rtm_family, mnl_attr_get_payload(attr));
      }
      break;
    case RTA_PREFSRC:
      if (mnl_attr_get_payload_len(attr) >= alen) {
        p->route.source = addressText(p->rtm->rtm_family, mnl_attr_get_payload(attr));
      }
      break;
    case RTA_PRIORITY:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) p->route.metric = mnl_attr_get_u32(attr);
      break;
    case RTA_TABLE:
      // Replaces the value parseRoute took from the header, whose 8-bit field cannot hold a table
      // number above 255.
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) p->route.table = mnl_attr_get_u32(attr);
      break;
    case RTA_MULTIPATH:
      p->multipath = attr;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// Parses a route message; a multipath route gives one entry per next hop.
std::vector<Route> parseRoute(const nlmsghdr* nlh) {
  RouteParse p;
  p.rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  p.route.family = p.rtm->rtm_family;
  p.route.table = p.rtm->rtm_table;
  mnl_attr_parse(nlh, sizeof(*p.rtm), routeAttr, &p);
  // Without next hops listed separately, RTA_OIF and RTA_GATEWAY have already filled the one
  // route.
  if (!p.multipath) return {p.route};
  std::vector<Route> out;
  const char* at = static_cast<const char*>(mnl_attr_get_payload(p.multipath));
  size_t left = mnl_attr_get_payload_len(p.multipath);
  while (left >= sizeof(rtnexthop)) {
    const auto* nh = reinterpret_cast<const rtnexthop*>(at);
    // A length smaller than the header would make the subtraction below wrap, and one larger than
    // the rest would lead outside the attribute. Entries parsed before the bad one are kept.
    if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
    Route r = p.route;
    // Metric, table, family and source are shared by the next hops and stay from the copy; the
    // interface and the gateway belong to this one.
    r.index = static_cast<uint32_t>(nh->rtnh_ifindex);
    r.gateway.clear();
    // The next hop's own attributes follow its header.
    const auto* attrs = reinterpret_cast<const nlattr*>(at + RTNH_ALIGN(sizeof(rtnexthop)));
    size_t alen = nh->rtnh_len - RTNH_ALIGN(sizeof(rtnexthop));
    const nlattr* attr;
    mnl_attr_for_each_payload(attrs, alen) {
      if (mnl_attr_get_type(attr) == RTA_GATEWAY &&
          mnl_attr_get_payload_len(attr) >= (r.family == AF_INET ? 4u : 16u)) {
        r.gateway = addressText(r.family, mnl_attr_get_payload(attr));
      }
    }
    out.push_back(r);
    size_t step = RTNH_ALIGN(nh->rtnh_len);
    // The last entry may lack its padding: with a length of 14 and 14 bytes left, the aligned step
    // is 16, and subtracting it would wrap the unsigned remainder.
    if (step > left) break;
    at += step;
    left -= step;
  }
  return out;
}

int defaultRouteMessage(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<Route>*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // A destination length of 0 marks a default route. Other types, such as blackhole or
  // unreachable, lead into no interface and are skipped.
  if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  for (auto& r : parseRoute(nlh)) {
    // The dump covers other tables too, so the filter sits here, after RTA_TABLE has been applied.
    // Index 0 means that no outgoing interface was named.
    if (r.table == RT_TABLE_MAIN && r.index != 0) out->push_back(std::move(r));
  }
  return MNL_CB_OK;
}

int lookupMessage(const nlmsghdr* nlh, void* data) {
  auto routes = parseRoute(nlh);
  if (!routes.empty()) *static_cast<std::optional<Route>*>(data) = routes.front();
  return MNL_CB_OK;
}

// ---- facts outside rtnetlink

std::string driverOf(int fd, const std::string& name) {
  // The name needs room for a terminating zero, which the zeroed ifreq supplies, so with IFNAMSIZ
  // at 16 the longest accepted name has 15 characters.
  if (fd < 0 || name.size() >= IFNAMSIZ) return {};
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  if (ioctl(fd, SIOCETHTOOL, &ifr) < 0) return {};
  info.driver[sizeof(info.driver) - 1] = 0;
  return info.driver;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// sysfs shows the interfaces of the namespace it was mounted in, which need not be the calling
// thread's; its facts count only when the interface there has the same index.
void addSysfsFacts(Link& link) {
  // The name becomes one path component, so a slash or a leading dot, which could point elsewhere,
  // rules it out.
  if (link.name.empty() || link.name.find('/') != std::string::npos || link.name[0] == '.') return;
  std::string dir = "/sys/class/net/" + link.name;
  if (trim(tryReadFile(dir + "/ifindex").value_or("")) != std::to_string(link.index)) return;
  link.wireless = exists(dir + "/wireless") || exists(dir + "/phy80211");
  for (const auto& line : split(tryReadFile(dir + "/uevent").value_or(""), "\n")) {
    if (startsWith(line, "DEVTYPE=")) link.devType = trim(std::string_view(line).substr(8));
  }
}

// These facts are best effort: without a socket the driver names stay empty, yet the sysfs facts
// are still gathered and no error is reported.
void addDriverFacts(std::vector<Link>& links) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& link : links) {
    link.driver = driverOf(fd, link.name);
    addSysfsFacts(link);
  }
  if (fd >= 0) close(fd);
}

}  // namespace

// Runs two dumps over one socket and joins them by interface index. They are not one snapshot: an
// address whose interface was absent from the first dump is dropped. A failure of either dump
// fails the call.
Result<std::vector<Link>> Links() {
  auto nl = Netlink::open();
  if (!nl) return nl.error().wrap(texts::kInterfaces);
  std::vector<Link> links;
  TW_TRY((*nl)->dump<ifinfomsg>(RTM_GETLINK, linkMessage, &links, texts::kInterfaces));
  std::vector<AddrEntry> addrs;
  TW_TRY((*nl)->dump<ifaddrmsg>(RTM_GETADDR, addrMessage, &addrs, texts::kInterfaceAddresses));
  for (auto& a : addrs) {
    for (auto& l : links) {
      if (l.index == a.index) l.addresses.push_back(a.text);
    }
  }
  addDriverFacts(links);
  return links;
}

Result<std::vector<Route>> DefaultRoutes() {
  auto nl = Netlink::open();
  if (!nl) return nl.error().wrap(texts::kDefaultRoutes);
  std::vector<Route> routes;
  TW_TRY((*nl)->dump<rtmsg>(RTM_GETROUTE, defaultRouteMessage, &routes, texts::kDefaultRoutes));
  return routes;
}

Result<Route> RouteTo(std::string_view address) {
  std::string text(address);
  auto ip = IpAddress::parse(text);
  if (!ip) return Error(texts::notIPAddress(text));
  int family = ip->isV4() ? AF_INET : AF_INET6;
  size_t len = ip->size();
  auto nl = Netlink::open();
  if (!nl) return nl.error().wrap(texts::routeTo(text));
  // Without NLM_F_DUMP the kernel looks up one destination instead of listing the table; the
  // acknowledgement then ends the exchange.
  auto* nlh = (*nl)->message(RTM_GETROUTE, NLM_F_ACK);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(family);
  // The full address length, 32 bits for IPv4 and 128 for IPv6, asks about a single host.
  rtm->rtm_dst_len = static_cast<unsigned char>(len * 8);
  mnl_attr_put(nlh, RTA_DST, len, ip->bytes().data());
  std::optional<Route> found;
  auto st = (*nl)->exchange(nlh, lookupMessage, &found, texts::routeTo(text));
  if (!st) return st.error();
  // The exchange can succeed without a usable route, so an empty result and an index of 0 both
  // become an error.
  if (!found || found->index == 0) return Error(texts::noRoute(text));
  return *found;
}

Status DeleteLink(std::string_view name) {
  const std::string what = texts::deleteLink(name);
  auto nl = Netlink::open();
  if (!nl) return nl.error().wrap(what);
  auto* nlh = (*nl)->message(RTM_DELLINK, NLM_F_ACK);
  // The zeroed header leaves the interface index at 0, so the kernel finds the interface by the
  // name attribute that follows.
  mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg));
  mnl_attr_put_strz(nlh, IFLA_IFNAME, std::string(name).c_str());
  // No callback is needed, as the answer is just the acknowledgement or an error code.
  return (*nl)->exchange(nlh, nullptr, nullptr, what);
}

}  // namespace tw::netinfo
