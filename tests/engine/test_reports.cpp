// Error reports: the masking of every text that leaves the machine, the report's contents, its
// delivery to loopback collectors, the throttle on a manual clock and the queue of reports that
// wait for a collector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log.h"

namespace tw::engine {
namespace {

struct MaskCase {
  const char* given;
  const char* sent;
};

TEST(ScrubLog, MasksWhatWouldNameTheUserOrOpenTheirServers) {
  const MaskCase cases[] = {
      // Web addresses keep scheme and host (with its port) only.
      {"GET https://example.com/ ok", "GET https://example.com ok"},
      {"GET https://example.com ok", "GET https://example.com ok"},
      {"https://example.com/a", "https://example.com/…"},
      {"https://panel.example.com/sub/Tk7fQ2?token=s3cr3t&x=1", "https://panel.example.com/…"},
      {"https://example.com?token=s3cr3t", "https://example.com/…"},
      {"HTTP://Example.com:8443/x", "http://Example.com:8443/…"},
      {"at https://user:pa55@panel.example:8443 ok", "at https://panel.example:8443/… ok"},
      {"\"https://example.com/p\" and 'http://b.example/q'",
       "\"https://example.com/…\" and 'http://b.example/…'"},
      // Share links and the program's own links go whole.
      {"vless://0f1e2d3c@1.2.3.4:443?security=tls#Мой сервер", "<ссылка скрыта> сервер"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@host:8388 end", "<ссылка скрыта> end"},
      {"open tarnwick://add/https://panel.example/sub/x", "open <ссылка скрыта>"},
      {"SOCKS5://u:p@127.0.0.1:1080", "<ссылка скрыта>"},
      // Identifiers, mail, tokens.
      {"id 123e4567-e89b-12d3-a456-426614174000.", "id <uuid>."},
      {"пишите ivan.petrov@example.ru", "пишите <почта>"},
      {"key: abcdefghijklmnopqrstuvwxyz0123456789 end", "key: <скрыто> end"},
      {"short abcdefghijklmnopqrstuvwxyz01234 stays",
       "short abcdefghijklmnopqrstuvwxyz01234 stays"},
      // Addresses keep their first parts, also inside a masked web address.
      {"dial 10.20.30.40:443", "dial 10.20.x.x:443"},
      {"http://10.20.30.40:8080/sub/x", "http://10.20.x.x:8080/…"},
      {"via 2001:db8:85a3::8a2e:370:7334", "via 2001:db8:…"},
      {"10:14:55.123 core started", "10:14:….123 core started"},
      // The user's folder name.
      {R"(C:\Users\someone\AppData\Local)", R"(C:\Users\<user>\AppData\Local)"},
      {"nothing to hide here", "nothing to hide here"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubLog(c.given), c.sent) << c.given;
}

}  // namespace
}  // namespace tw::engine
