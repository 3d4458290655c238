#include <gtest/gtest.h>

#include "util/weburl.h"

namespace tw {
namespace {

TEST(WebUrl, SplitHostPortTable) {
  struct Case {
    std::string_view in;
    std::string_view host;
    std::optional<std::string_view> port;
    bool bracketed, closed;
    std::string_view stray;
  } cases[] = {
      {"example.org:443", "example.org", "443", false, true, ""},
      {"example.org", "example.org", std::nullopt, false, true, ""},
      {"example.org:", "example.org", "", false, true, ""},
      {"1.2.3.4:80", "1.2.3.4", "80", false, true, ""},
      {"::1:443", "::1", "443", false, true, ""},  // no brackets: the last colon ends the host
      {"[::1]:443", "::1", "443", true, true, ""},
      {"[::1]", "::1", std::nullopt, true, true, ""},
      {"[fe80::1%eth0]:8", "fe80::1%eth0", "8", true, true, ""},
      {"[::1", "::1", std::nullopt, true, false, ""},
      {"[::1]x:5", "::1", std::nullopt, true, true, "x:5"},
      {"[a]:b]:5", "a", "b]:5", true, true, ""},
      {"", "", std::nullopt, false, true, ""},
  };
  for (const auto& c : cases) {
    HostPort hp = splitHostPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
    EXPECT_EQ(hp.bracketed, c.bracketed) << c.in;
    EXPECT_EQ(hp.closed, c.closed) << c.in;
    EXPECT_EQ(hp.stray, c.stray) << c.in;
  }
}

TEST(WebUrl, UrlHostTable) {
  struct Case {
    std::string_view in;
    std::optional<std::string> host;
  } cases[] = {
      {"https://user@Example.org:8443/path?q#f", "Example.org"},
      {"https://[2001:db8::1%25eth0]:443/", "2001:db8::1"},
      {"https://[::1]x/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://host:port/", std::nullopt},
      {"https://bad host/", std::nullopt},
      {"mailto:x@example.org", ""},
      {"no scheme", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.in), c.host) << c.in;
}

// The host and port that log lines, titles and the update feed's token check compare: a query
// or fragment right after the host is cut as a path is, and a user part never survives.
TEST(WebUrl, HostOfTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"https://panel.example:8443/api/sub?token=x#f", "panel.example:8443"},
      {"http://panel.example?x=1", "panel.example"},
      {"https://b.example:8443?x=1", "b.example:8443"},
      {"https://http://double", "double"},
      {"HTTPS://panel.example/sub", "HTTPS:"},
      {"http://Host.example", "Host.example"},
      {"host/path", "host"},
      {"local:abc", "local:abc"},
      {"panel.example#frag", "panel.example"},
      {"https://alice:secret@panel.example/sub", "panel.example"},
      {"https://alice:p@ss@panel.example:8443?t", "panel.example:8443"},
      {"https://alice@[::1]:8443#x", "[::1]:8443"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOf(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tw
