/*
 * Takes web addresses apart to find their host. urlHost is strict: it checks the scheme, cuts out
 * the authority, has splitHostPort divide it, and refuses what breaks the rules. hostOf is lenient
 * and only trims text for display, so its result is not validated. The parts in a HostPort are
 * views into the text that was split, while urlHost and hostOf return copies.
 */
#include "util/weburl.h"

#include <cctype>

namespace tw {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The characters a host may hold besides letters, digits and bytes above 0x7F.
bool hostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

// hostChar accepts a "%" by itself, so this loop also requires two hex digits after it. Escapes
// are checked but not decoded, and an empty host passes.
bool validHost(std::string_view host) {
  for (size_t i = 0; i < host.size(); i++) {
    if (!hostChar(host[i])) return false;
    if (host[i] == '%' && (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])))
      return false;
  }
  return true;
}

bool digitsOnly(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// "scheme:" at the start; nullopt when the text has a colon but no valid scheme before it.
std::optional<size_t> schemeEnd(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      return i;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> urlHost(std::string_view text) {
  // Control characters are refused anywhere in the text, even in the path or query, which are not
  // looked at later.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  auto end = schemeEnd(text);
  if (!end) return std::nullopt;
  std::string_view rest = text.substr(*end + 1);
  // The query and fragment go first, then the path, and only then is "@" searched for. In another
  // order an "@" or "/" from a later part could be taken for part of the authority.
  rest = rest.substr(0, rest.find_first_of("#?"));
  if (rest.substr(0, 2) != "//") return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  HostPort hp = splitHostPort(authority);
  if (!hp.closed || !hp.stray.empty() || (hp.port && !digitsOnly(*hp.port))) return std::nullopt;
  std::string_view host = hp.host;
  if (hp.bracketed) {
    // Drops an IPv6 zone: "[fe80::1%25eth0]" gives "fe80::1". A bracketed host returns here
    // without passing through validHost.
    if (size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
    return std::string(host);
  }
  if (!validHost(host)) return std::nullopt;
  return std::string(host);
}

HostPort splitHostPort(std::string_view text) {
  HostPort hp;
  if (!text.empty() && text[0] == '[') {
    hp.bracketed = true;
    size_t close = text.find(']');
    // Without a "]" there is no telling host from port, so everything after "[" becomes the host
    // and closed tells the caller.
    if (close == std::string_view::npos) {
      hp.closed = false;
      hp.host = text.substr(1);
      return hp;
    }
    hp.host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && after[0] == ':')
      hp.port = after.substr(1);
    else
      hp.stray = after;
    return hp;
  }
  size_t colon = text.rfind(':');
  // With no colon, colon is npos and substr takes the whole text. "host:" gives a port that is
  // present but empty, unlike "host", which has none.
  hp.host = text.substr(0, colon);
  if (colon != std::string_view::npos) hp.port = text.substr(colon + 1);
  return hp;
}

std::string hostOf(std::string_view address) {
  std::string_view rest = address;
  for (std::string_view scheme : {"https://", "http://"})
    if (rest.substr(0, scheme.size()) == scheme) rest.remove_prefix(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

}  // namespace tw
