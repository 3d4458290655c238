/*
 * Turns the adapter's command line and credentials text into Options, and Options back into a
 * command line. ParseOptions takes the arguments in order and stops at the first bad one; the
 * rules that span several options, and then the credentials, are checked after the loop.
 * OptionArgs writes the same keys but leaves user and password out, so they have to travel
 * separately.
 */
#include "tunadapter/options.h"

#include <arpa/inet.h>

#include <charconv>

#include "tunadapter/texts.h"

namespace tw::tunadapter {

namespace {

bool number(std::string_view text, int lo, int hi, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so the end check refuses "80x"; an
  // empty or overflowing text sets ec. On failure out keeps its old value.
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The bits of the address's family (32 or 128); 0 for what is no address.
int addressBits(const std::string& text) {
  in6_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) == 1) return 32;
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1 ? 128 : 0;
}

}  // namespace

bool IsIpPrefix(const std::string& text) {
  const auto slash = text.find('/');
  const int bits = addressBits(text.substr(0, slash));
  if (slash == std::string::npos || bits == 0) return bits != 0;
  int len = 0;
  return number(std::string_view(text).substr(slash + 1), 0, bits, len);
}

Result<Options> ParseOptions(const std::vector<std::string>& args, const char* credentials) {
  Options o;
  for (const std::string& a : args) {
    // The first equals sign splits, so a value may hold more of them: "--own=/opt/a=b" gives the
    // value "/opt/a=b".
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) return Error(texts::badArgument(a));
    const std::string key = a.substr(2, eq - 2);
    const std::string value = a.substr(eq + 1);
    bool good = true;
    if (key == "name") {
      // A Linux interface name: 1 to 15 bytes, no slash or white space.
      good =
          !value.empty() && value.size() < 16 && value.find_first_of("/ \t\n") == std::string::npos;
      o.name = value;
    } else if (key == "mtu") {
      good = number(value, 576, 65535, o.mtu);
    } else if (key == "address" || key == "route" || key == "dns") {
      good = key == "dns" ? addressBits(value) != 0 : IsIpPrefix(value);
      (key == "address" ? o.addresses : key == "route" ? o.routes : o.dns).push_back(value);
    } else if (key == "socks") {
      good = number(value, 1, 65535, o.socksPort);
    } else if (key == "own") {
      good = !value.empty();
      o.ownApps.push_back(value);
    } else if (key == "own-socks") {
      good = number(value, 1, 65535, o.ownPort);
    } else if (key == "core-pid") {
      good = number(value, 1, 1 << 30, o.corePid);
    } else {
      good = false;
    }
    if (!good) return Error(texts::badArgument(a));
  }
  // Zero can stand for "not given" because the range check above refuses port 0.
  if (o.name.empty() || o.socksPort == 0) return Error(texts::kMissingArguments);
  if (o.ownApps.empty() != (o.ownPort == 0)) return Error(texts::kOwnWithoutInbound);
  const std::string_view who = credentials ? credentials : "";
  // The first colon splits, so "u:p:q" gives the password "p:q". An empty password passes; an
  // empty user or a null variable does not.
  const auto colon = who.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error(texts::kMissingCredentials);
  o.user = std::string(who.substr(0, colon));
  o.pass = std::string(who.substr(colon + 1));
  return o;
}

std::vector<std::string> OptionArgs(const Options& o) {
  std::vector<std::string> args = {"--name=" + o.name, "--mtu=" + std::to_string(o.mtu),
                                   "--socks=" + std::to_string(o.socksPort)};
  for (const auto& a : o.addresses) args.push_back("--address=" + a);
  for (const auto& d : o.dns) args.push_back("--dns=" + d);
  for (const auto& r : o.routes) args.push_back("--route=" + r);
  for (const auto& p : o.ownApps) args.push_back("--own=" + p);
  // Zero means unset and is left out, since ParseOptions would refuse it as out of range.
  if (o.ownPort > 0) args.push_back("--own-socks=" + std::to_string(o.ownPort));
  if (o.corePid > 0) args.push_back("--core-pid=" + std::to_string(o.corePid));
  return args;
}

}  // namespace tw::tunadapter
