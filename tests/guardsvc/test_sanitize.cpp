// The tunnel configuration sanitiser: what it refuses and with which message, what it rewrites,
// that its output passes it unchanged, that the engine's tunnel builds pass it, and the adapter
// name step with its re-read numbers.
#include <gtest/gtest.h>

#include <filesystem>

#include "brand/brand.h"
#include "guardsvc/sanitize.h"
#include "tw_paths.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

// The sanitiser tests here all run under this passport, and the adapter-name rows depend on it:
// tarnwick0 and tarnwick1 pass, while tarnwick and tarnwickdev0 are refused.
const brand::Passport& edition() {
  return brand::Release();
}

// The smallest inbound that passes. Its keys are already sorted and it has no spaces, so the same
// text can be spliced into inputs and into expected outputs.
const std::string kTun = R"({"protocol":"tun","settings":{"name":"tarnwick0"}})";
// What the output holds when the input has no log section or no usable level. It is a bare member
// without braces; in expected texts it goes where sorting puts it, after api, dns and inbounds and
// before metrics, outbounds, policy and routing.
const std::string kLog = R"("log":{"access":"none","loglevel":"warning"})";

// A configuration with the TUN inbound first, then the other inbounds, then the other members.
std::string config(const std::string& members, const std::string& inbounds = "") {
  // Both arguments are pasted in as raw JSON text and nothing checks them, which lets a row pass a
  // bare 5 as an inbound. The comma is written only when something follows, so config("") is just
  // the TUN inbound in its list.
  std::string c = R"({"inbounds":[)" + kTun + (inbounds.empty() ? "" : "," + inbounds) + "]";
  if (!members.empty()) c += "," + members;
  return c + "}";
}

// One input that must be refused. A row whose error ends in a space is matched as a prefix; the
// others must equal the whole message.
struct Refusal {
  const char* what;
  std::string config;
  // The trailing space is part of the convention, not a typo. It serves the repeated key, where
  // either spelling may be named, and the inbound without a protocol, where there is no name to
  // print.
  std::string error;
};

// Rows with two faults pin the order of the checks: a mixed inbound on "::" followed by a vmess
// one must give the listen message, because the inbounds are judged in list order and the first
// bad one ends the work.
TEST(SanitizeTunConfig, RefusesWithTheMessageOfTheFirstFailingCheck) {
  // Rows built with config() start from a valid TUN inbound, so their refusal comes from what the
  // row adds and not from a missing adapter. Rows about the adapter itself spell out the whole
  // text instead.
  const Refusal cases[] = {
      {"one byte over the size limit", config("") + std::string(kMaxTunConfig, ' '),
       "конфиг слишком большой"},
      {"null at the top", "null", "конфиг не разобран"},
      {"a list at the top", "[" + kTun + "]", "конфиг не разобран"},
      {"a text at the top", R"("x")", "конфиг не разобран"},
      {"no JSON at all", "{\"inbounds\":", "конфиг не разобран"},
      {"keys equal but for case, deep down",
       config(R"("routing":{"rules":[{"Port":"1","port":"2"}]})"), "конфиг: повторяющийся ключ "},
      {"a file rule climbing out",
       config(R"("routing":{"rules":[{"domain":["ext:../x.dat:cn"]}]})"),
       "конфиг: правило ссылается на файл вне каталога ядра"},
      {"a file rule with a drive letter",
       config(R"("routing":{"rules":[{"domain":["ext:C:geosite.dat:cn"]}]})"),
       "конфиг: правило ссылается на файл вне каталога ядра"},
      {"a file rule with a folder", config(R"("dns":{"x":"ext-domain:etc/geosite.dat:cn"})"),
       "конфиг: правило ссылается на файл вне каталога ядра"},
      {"an address file rule in capitals with a backslash",
       config(R"("routing":{"rules":[{"ip":["EXT-IP:a\\geoip.dat:ru"]}]})"),
       "конфиг: правило ссылается на файл вне каталога ядра"},
      {"a file rule without a list name", config(R"("dns":{"x":"ext-site:/geosite.dat"})"),
       "конфиг: правило ссылается на файл вне каталога ядра"},
      {"an inbound that is no object", config("", "5"), "конфиг: неверный inbound"},
      {"a second TUN inbound", config("", R"({"protocol":"TUN","settings":{"name":"tarnwick1"}})"),
       "конфиг: больше одного TUN"},
      {"the edition's former adapter name",
       R"({"inbounds":[{"protocol":"tun","settings":{"name":"tarnwick"}}]})",
       "конфиг: чужое имя адаптера TUN"},
      {"the other edition's adapter name",
       R"({"inbounds":[{"protocol":"tun","settings":{"name":"tarnwickdev0"}}]})",
       "конфиг: чужое имя адаптера TUN"},
      {"a TUN inbound without settings", R"({"inbounds":[{"protocol":"tun"}]})",
       "конфиг: чужое имя адаптера TUN"},
      {"a forwarding inbound", config("", R"({"protocol":"dokodemo-door","listen":"127.0.0.1"})"),
       "конфиг: недопустимый inbound dokodemo-door"},
      {"an inbound without a protocol", config("", R"({"listen":"127.0.0.1"})"),
       "конфиг: недопустимый inbound "},
      {"socks on the any-address", config("", R"({"protocol":"socks","listen":"0.0.0.0"})"),
       "конфиг: inbound должен слушать только 127.0.0.1"},
      {"socks on a host name", config("", R"({"protocol":"Socks","listen":"localhost"})"),
       "конфиг: inbound должен слушать только 127.0.0.1"},
      {"http without listen", config("", R"({"protocol":"http"})"),
       "конфиг: inbound должен слушать только 127.0.0.1"},
      {"the first offending inbound decides",
       config("", R"({"protocol":"mixed","listen":"::"},{"protocol":"vmess"})"),
       "конфиг: inbound должен слушать только 127.0.0.1"},
      {"no TUN inbound", R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1"}]})",
       "конфиг без TUN"},
      {"inbounds that are no list", R"({"inbounds":{"protocol":"tun"}})", "конфиг без TUN"},
      {"an api that is null", config(R"("api":null)"), "конфиг: неверный раздел api"},
      {"an api that is a list", config(R"("api":[])"), "конфиг: неверный раздел api"},
      {"an api on every address", config(R"("api":{"listen":"0.0.0.0:8080"})"),
       "конфиг: api должен слушать только 127.0.0.1"},
      {"an api without a port", config(R"("api":{"Listen":"127.0.0.1"})"),
       "конфиг: api должен слушать только 127.0.0.1"},
      {"a metrics section that is a text", config(R"("metrics":"127.0.0.1:1")"),
       "конфиг: неверный раздел metrics"},
      {"metrics on a host name", config(R"("metrics":{"listen":"localhost:10810"})"),
       "конфиг: metrics должен слушать только 127.0.0.1"},
  };
  for (const Refusal& c : cases) {
    // The rows share the same assertion lines, so without this trace a failure would not tell
    // which input caused it.
    SCOPED_TRACE(c.what);
    auto out = SanitizeTunConfig(c.config, edition());
    // Reading the error makes sense only for a refused input, so an accepted one ends the test
    // here and the later rows do not run.
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(startsWith(out.error().text(), c.error)) << out.error().text();
    // back() needs a non-empty string, so a new row must have an expected error.
    if (c.error.back() != ' ') {
      EXPECT_EQ(out.error().text(), c.error);
    }
  }
}

// Tag and tag clash because keys are compared without regard to case. The message must name one of
// them, but which one is deliberately left open, so a change in the order of members does not
// break the test.
TEST(SanitizeTunConfig, ARepeatedKeyIsNamed) {
  auto out = SanitizeTunConfig(config(R"("dns":{"Tag":"a","tag":"b"})"), edition());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(oneOf(out.error().text(),
                    {"конфиг: повторяющийся ключ Tag", "конфиг: повторяющийся ключ tag"}))
      << out.error().text();
}

// One input that must be accepted, with the exact text expected back.
struct Rewrite {
  const char* what;
  std::string config;
  // Compared byte for byte: object members sorted by name, no whitespace between tokens, list
  // items in their given order. A new row has to be written in that form.
  std::string out;
};

// Each row is sanitised twice: once against the expected text, then again with the output as
// input, which must come back the same.
TEST(SanitizeTunConfig, RewritesToWhatTheCoreMayRun) {
  // The result for every row whose additions all vanish: the TUN inbound plus the default log
  // section.
  const std::string tunOnly = R"({"inbounds":[)" + kTun + "]," + kLog + "}";
  // Top-level names must match exactly, names inside a section need not. So "Log" with level debug
  // is dropped and the level falls back to warning, while "LogLevel":"Debug" inside "log" is found
  // and gives debug.
  const Rewrite cases[] = {
      {"sections outside the table go, a near-miss in case too",
       config(R"("transport":{},"reverse":{"bridges":[]},"Log":{"loglevel":"debug"},"DNS":{})"),
       tunOnly},
      {"exactly the size limit is read",
       config("") + std::string(kMaxTunConfig - config("").size(), ' '), tunOnly},
      {"what follows the first value is not looked at", config("") + "} garbage", tunOnly},
      {"file keys go at any depth and in any case, inline certificates stay",
       config(R"("outbounds":[{"streamSettings":{"tlsSettings":{"masterKeyLog":"/tmp/k",)"
              R"("serverName":"a","certificates":[{"CertificateFile":"/etc/c","KEYFILE":"/k",)"
              R"("certificate":["abc"]}]}}}])"),
       R"({"inbounds":[)" + kTun + "]," + kLog +
           R"(,"outbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"certificate":)"
           R"(["abc"]}],"serverName":"a"}}}]})"},
      // The core reads names folded as Go folds them: a long s is an s, the Kelvin sign a k.
      {"file keys under names the core folds to them",
       config(R"("outbounds":[{"streamSettings":{"tlsSettings":{"ma\u017fterKeyLog":"/tmp/k",)"
              R"("serverName":"a","certificates":[{"certificate\u212Aeep":1,)"
              R"("\u212AeyFile":"/k","certificateFile":"/etc/c","certificate":["abc"]}]}}}])"),
       R"({"inbounds":[)" + kTun + "]," + kLog +
           R"(,"outbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"certificate":)"
           R"(["abc"],"certificate)"
           "\xE2\x84\xAA"
           R"(eep":1}],"serverName":"a"}}}]})"},
      {"file rules naming a plain file in the core's folder",
       config(R"("routing":{"rules":[{"domain":["ext:geosite.dat:cn","Ext-Site:my.dat"],)"
              R"("ip":["ext-ip:geoip.dat:ru"]}]})"),
       R"({"inbounds":[)" + kTun + "]," + kLog +
           R"(,"routing":{"rules":[{"domain":["ext:geosite.dat:cn","Ext-Site:my.dat"],)"
           R"("ip":["ext-ip:geoip.dat:ru"]}]}})"},
      {"a known level in lower case, every other log member gone",
       config(R"("log":{"LogLevel":"Debug","access":"/var/log/a","error":"/var/log/e"})"),
       R"({"inbounds":[)" + kTun + R"(],"log":{"access":"none","loglevel":"debug"}})"},
      {"an unknown level", config(R"("log":{"loglevel":"verbose"})"), tunOnly},
      {"a level that is no text", config(R"("log":{"loglevel":3})"), tunOnly},
      {"a local socks inbound loses its transport",
       config("", R"({"protocol":"socks","listen":"127.0.0.1","port":10808,)"
                  R"("StreamSettings":{"sockopt":{}}})"),
       R"({"inbounds":[)" + kTun + R"(,{"listen":"127.0.0.1","port":10808,"protocol":"socks"}],)" +
           kLog + "}"},
      {"the TUN inbound with the alternative name and its transport gone",
       R"({"inbounds":[{"protocol":"Tun","streamSettings":{},"settings":{"Name":"tarnwick1"}}]})",
       R"({"inbounds":[{"protocol":"Tun","settings":{"Name":"tarnwick1"}}],)" + kLog + "}"},
      {"only the statistics and observation services stay, as written",
       config(R"("api":{"tag":"api","Services":["HandlerService","StatsService","LoggerService",)"
              R"("observatoryservice",7]})"),
       R"({"api":{"services":["StatsService","observatoryservice"],"tag":"api"},"inbounds":[)" +
           kTun + "]," + kLog + "}"},
      {"an api without services gets an empty list, a null listen passes",
       config(R"("api":{"listen":null})"),
       R"({"api":{"listen":null,"services":[]},"inbounds":[)" + kTun + "]," + kLog + "}"},
      {"metrics on the loopback address with port 0",
       config(R"("metrics":{"listen":"127.0.0.1:0","tag":"m"})"),
       R"({"inbounds":[)" + kTun + "]," + kLog +
           R"(,"metrics":{"listen":"127.0.0.1:0","tag":"m"}})"},
      {"numbers as written, <, > and & escaped",
       config(R"("policy":{"levels":{"0":{"bufferSize":1.50,"x":1e2,"big":18446744073709551616}}},)"
              R"("dns":{"tag":"<a&b>"})"),
       R"({"dns":{"tag":"\u003ca\u0026b\u003e"},"inbounds":[)" + kTun + "]," + kLog +
           R"(,"policy":{"levels":{"0":{"big":18446744073709551616,"bufferSize":1.50,"x":1e2}}}})"},
  };
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = SanitizeTunConfig(c.config, edition());
    ASSERT_TRUE(out.ok()) << out.error().text();
    // Text is compared rather than decoded values, since decoding would hide a change in member
    // order, in escapes or in digits such as 1.50 becoming 1.5.
    EXPECT_EQ(out.value(), c.out);
    // Its own output passes unchanged.
    auto again = SanitizeTunConfig(out.value(), edition());
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again.value(), out.value());
  }
}

// What the engine's tunnel rewrite gives the service passes, and only the log section is
// written in the sanitiser's own form.
TEST(SanitizeTunConfig, TheEnginesTunnelBuildsPassUnchangedInMeaning) {
  // The path comes from a build-time macro, so the test reads the source tree and not the build
  // folder. The iterator below throws if the folder is missing.
  const auto dir =
      std::filesystem::path(TW_SOURCE_DIR) / "tests" / "engine" / "pipeline" / "golden";
  // Counts the matching files, because a loop that finds none would otherwise pass without
  // checking anything.
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!contains(name, "-tun-")) continue;
    SCOPED_TRACE(name);
    ++seen;
    auto text = readFile(entry.path().string());
    ASSERT_TRUE(text.ok());
    auto out = SanitizeTunConfig(text.value(), edition());
    ASSERT_TRUE(out.ok()) << out.error().text();
    // Decoding first keeps differences in whitespace out of the comparison. The log section is
    // compared too, so each golden file must already hold the values the sanitiser writes there.
    EXPECT_EQ(ojson::Decode(out.value()).value(), ojson::Decode(text.value()).value());
  }
  // Adding or removing a golden file with "-tun-" in its name means changing this number as well.
  EXPECT_EQ(seen, 12);
}

// The function takes a decoded value, not text, so a listen that is a number has to be answered
// with false too.
TEST(LoopbackListen, OnlyTheLoopbackHostWithAPortPart) {
  const std::pair<ojson::Value, bool> cases[] = {
      {"127.0.0.1:10810", true},    {"127.0.0.1:", true},     {"[127.0.0.1]:80", true},
      {"127.0.0.1", false},         {"localhost:80", false},  {"0.0.0.0:80", false},
      {"[::1]:80", false},          {"::1:80", false},        {"127.0.0.1]:80", false},
      {"[127.0.0.1]80:1", false},   {"[127.0.0.1:80", false}, {":80", false},
      {ojson::Number{"80"}, false}, {ojson::Value(), false},
  };
  for (const auto& [listen, want] : cases) {
    EXPECT_EQ(LoopbackListen(listen), want) << ojson::Stringify(listen);
  }
}

// Unlike the sanitiser, which keeps digits as written, this step reads numbers as doubles and
// prints the shortest form. Integers beyond double precision therefore change:
// 12345678901234567890 comes out as 12345678901234567000.
TEST(WithAdapterName, SetsTheNameAndWritesNumbersShortest) {
  // The socks inbound has a name of its own that must survive. The TUN inbound carries both Name
  // and name, which must end up as a single name, or the result would hold keys equal but for
  // case.
  const std::string in =
      R"({"inbounds":[{"port":10808,"protocol":"socks","settings":{"name":"x"}},)"
      R"({"protocol":"TUN","settings":{"Name":"tarnwick0","mtu":1500.0,"name":"y"}}],)"
      R"("n":[1.50,1e2,1e21,0.0000001,0.000001,12345678901234567890,-0,5e-324,1e-400,"<&>"]})";
  // The small numbers mark the edges: 0.000001 stays plain while 0.0000001 turns into 1e-7, the
  // smallest double 5e-324 survives, and 1e-400 underflows to 0.
  EXPECT_EQ(WithAdapterName(in, "tarnwick1"),
            R"({"inbounds":[{"port":10808,"protocol":"socks","settings":{"name":"x"}},)"
            R"({"protocol":"TUN","settings":{"mtu":1500,"name":"tarnwick1"}}],)"
            R"("n":[1.5,100,1e+21,1e-7,0.000001,12345678901234567000,-0,5e-324,0,)"
            R"("\u003c\u0026\u003e"]})");
}

// There is no error result: unreadable input comes back byte for byte, so a caller sees a failure
// only as an unchanged text.
TEST(WithAdapterName, GivesBackWhatItCannotRead) {
  // Broken JSON, a number too large for a double, and a list at the top. 1e400 makes the whole
  // text unreadable, whereas 1e-400 above is merely rounded to 0.
  const std::string cases[] = {
      "{",
      R"({"inbounds":[],"n":1e400})",
      R"([{"protocol":"tun","settings":{}}])",
  };
  for (const std::string& c : cases) EXPECT_EQ(WithAdapterName(c, "tarnwick1"), c);
  // A TUN inbound without settings gets none.
  EXPECT_EQ(WithAdapterName(R"({"inbounds":[{"protocol":"tun"},7]})", "tarnwick1"),
            R"({"inbounds":[{"protocol":"tun"},7]})");
}

}  // namespace
}  // namespace tw::guardsvc::test
