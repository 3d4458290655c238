// Writes small geoip.dat and geosite.dat in v2ray's protobuf form (GeoIPList, GeoSiteList), so
// that rules naming the usual categories load with the compatibility core.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Encodes the built-in address and domain tables as protobuf by hand and writes them to the two
// paths given on the command line. The varint writer is the base, and the field helpers put a tag
// before each value. Messages nest by filling an inner string first, because its length must
// precede its bytes. Both outputs are complete in memory before either file is opened, so a bad
// address in the table ends the program with no file touched.
void varint(std::string& out, uint64_t v) {
  // Seven bits go out per byte, lowest first, and the high bit says more follow: 300 becomes AC
  // 02.
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

void bytesField(std::string& out, int field, const std::string& data) {
  // The low three bits of the tag are the wire type, 2 for length-prefixed data, so field 1 gives
  // 0A.
  varint(out, uint64_t(field) << 3 | 2);
  varint(out, data.size());
  out += data;
}

void varintField(std::string& out, int field, uint64_t v) {
  varint(out, uint64_t(field) << 3);
  varint(out, v);
}

// CIDR { bytes ip = 1; uint32 prefix = 2; }
std::string cidr(const std::string& text) {
  // Every entry must carry a length after the slash, even a single host, as in "::1/128".
  auto slash = text.find('/');
  std::string addr = text.substr(0, slash);
  int prefix = std::stoi(text.substr(slash + 1));
  unsigned char buf[16];
  std::string ip;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    ip.assign(reinterpret_cast<char*>(buf), 4);
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    ip.assign(reinterpret_cast<char*>(buf), 16);
  } else {
    std::fprintf(stderr, "bad address %s\n", text.c_str());
    std::exit(1);
  }
  std::string out;
  bytesField(out, 1, ip);
  varintField(out, 2, uint64_t(prefix));
  return out;
}

// Domain types of v2ray: Plain 0, Regex 1, Domain 2, Full 3.
enum DomainType { kPlain = 0, kRegex = 1, kDomain = 2, kFull = 3 };

using IpSet = std::pair<std::string, std::vector<std::string>>;
using SiteSet = std::pair<std::string, std::vector<std::pair<DomainType, std::string>>>;

const std::vector<IpSet> kGeoIP = {
    {"PRIVATE",
     {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
      "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4", "::1/128",
      "fc00::/7", "fe80::/10"}},
    {"RU",
     {"5.255.192.0/18", "77.88.0.0/18", "87.250.224.0/19", "95.108.128.0/17", "213.180.192.0/19"}},
};

// A kDomain value also covers its subdomains, kFull only the exact name, and kPlain any name
// containing the text.
const std::vector<SiteSet> kGeoSite = {
    {"PRIVATE",
     {{kFull, "localhost"}, {kDomain, "local"}, {kDomain, "lan"}, {kDomain, "internal"}}},
    {"CATEGORY-ADS-ALL",
     {{kDomain, "doubleclick.net"}, {kDomain, "googlesyndication.com"}, {kDomain, "adfox.ru"}}},
    {"CATEGORY-RU",
     {{kDomain, "ru"}, {kDomain, "xn--p1ai"}, {kDomain, "su"}, {kDomain, "yandex.net"}}},
    {"TLD-RU", {{kDomain, "ru"}, {kDomain, "xn--p1ai"}}},
    {"CATEGORY-GOV-RU", {{kDomain, "gov.ru"}, {kDomain, "gosuslugi.ru"}, {kDomain, "nalog.ru"}}},
    {"CATEGORY-BANK-RU", {{kDomain, "sberbank.ru"}, {kDomain, "tinkoff.ru"}, {kDomain, "vtb.ru"}}},
    {"CATEGORY-PUBLIC-TRACKER", {{kDomain, "opentrackr.org"}, {kPlain, "tracker"}}},
    {"CATEGORY-AI-!CN",
     {{kDomain, "openai.com"},
      {kDomain, "chatgpt.com"},
      {kDomain, "anthropic.com"},
      {kDomain, "claude.ai"}}},
};

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "использование: geodat GEOIP.dat GEOSITE.dat\n");
    return 2;
  }
  std::string geoip;
  for (const auto& [code, nets] : kGeoIP) {
    std::string entry;
    bytesField(entry, 1, code);  // GeoIP { string country_code = 1; repeated CIDR cidr = 2; }
    for (const auto& n : nets) bytesField(entry, 2, cidr(n));
    bytesField(geoip, 1, entry);  // GeoIPList { repeated GeoIP entry = 1; }
  }
  std::string geosite;
  for (const auto& [code, domains] : kGeoSite) {
    std::string entry;
    bytesField(entry, 1, code);  // GeoSite { string country_code = 1; repeated Domain domain = 2; }
    for (const auto& [type, value] : domains) {
      std::string d;  // Domain { Type type = 1; string value = 2; }
      // Plain is zero, the protobuf default, so a reader takes the missing field as Plain.
      if (type != kPlain) varintField(d, 1, uint64_t(type));
      bytesField(d, 2, value);
      bytesField(entry, 2, d);
    }
    bytesField(geosite, 1, entry);
  }
  // The second file is attempted only if the first succeeded; a failure there leaves the first in
  // place and exits with 1.
  return writeFile(argv[1], geoip) && writeFile(argv[2], geosite) ? 0 : 1;
}
