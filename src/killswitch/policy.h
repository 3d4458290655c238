// What a kill switch lets through, as a plain value, and the ordered list of rules that carries it
// out. The platform file only translates this list; the order and the contents are decided here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::brand {
struct Passport;
}

namespace tw::killswitch {

struct Policy {
  std::vector<std::string> apps;  // absolute paths of the executables let through
  bool allowLan = false;          // the local-network prefixes pass
  bool tunnel = false;  // tunnel rule set: DNS leaves only through the tunnel; else DNS passes
  // With the tunnel rule set, the mark the tunnel core's own connections carry (0: none): they
  // pass even from a process of the core that runs another file than the core's. Only a process
  // that may administer the network can mark a socket, so no program of a user passes by it.
  uint32_t coreMark = 0;
};

// The names an edition gives its kill switches.
struct Names {
  std::string table;       // base of every table's name; each table adds a suffix of its own
  std::string comment;     // the table's comment
  std::string rulePrefix;  // put before every rule's name to form its comment
};
Names NamesOf(const brand::Passport& p);

enum class Family { Any, V4, V6 };

// An address prefix: the address bytes in network order (4 or 16) and the prefix length.
struct Prefix {
  std::string text;
  Family family = Family::V4;
  std::vector<uint8_t> address;
  int bits = 0;
};

// One rule of the output chain: the first rule that matches decides.
struct Rule {
  enum class Match {
    Reply,               // a packet of a connection the peer opened
    Loopback,            // leaves through a loopback interface
    App,                 // the socket belongs to the cgroup of allowed program `app`
    Mark,                // the packet carries `mark`
    Tunnel,              // leaves through an interface of the tunnel set
    Dns,                 // to port 53 over `l4proto`
    Lan,                 // to an address in `prefix`
    Dhcp,                // UDP to the DHCP server port of `family`
    NeighbourDiscovery,  // ICMPv6 router and neighbour solicitations and advertisements
    All,
  };
  std::string name;  // the rule's comment, without the edition's prefix
  Match match = Match::All;
  bool accept = false;  // otherwise drop
  size_t app = 0;       // index into the policy's program list
  uint32_t mark = 0;    // for Mark
  uint8_t l4proto = 0;  // 6 or 17, for Dns
  Family family = Family::Any;
  Prefix prefix;
};

// The local-network prefixes, the IPv4 ones first.
const std::vector<Prefix>& LanPrefixes();

// The rules for the policy, in chain order: replies, loopback, the allowed programs, the tunnel
// core's mark, the tunnel interfaces, DNS as the rule set says, the local networks when allowed,
// DHCP, IPv6 neighbour discovery, then drop. Programs, loopback and the tunnel come before the DNS
// drop of the tunnel rule set, so their queries pass; the DNS drop comes before the local networks,
// so a resolver in a local network is not reached around the tunnel.
std::vector<Rule> RulesFor(const Policy& policy);

}  // namespace tw::killswitch
