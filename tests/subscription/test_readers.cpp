// The fast readers of links against the tree-based and copy-based readers they replaced, which
// live on here as the reference: the same servers, the same refusals and the same messages over
// the fixtures, the fuzz seeds and thousands of random and mutated inputs.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ojson/ojson.h"
#include "subscription/codec.h"
#include "subscription/fixtures.h"
#include "subscription/subscription.h"
#include "tw_paths.h"
#include "util/base64.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::subscription {
namespace {

using model::ServerConfig;

// Gives two servers a common text form, so that a mismatch in any encoded field shows up as a
// readable difference. An encoding error becomes the text itself.
std::string json(const ServerConfig& s) {
  auto text = ojson::Encode(model::ToJson(s), "  ");
  return text ? *text : text.error().text();
}

// --- reference readers --------------------------------------------------------------------

int64_t int32Or(std::string_view text, int64_t def) {
  // There is no partial or clamped result: "2147483648" is one past the range and gives the
  // default.
  int64_t v = 0;
  return parseInt32(text, &v) ? v : def;
}

// A vmess body read through a decoded tree.
Result<ServerConfig> referenceVmess(std::string_view payload) {
  auto obj = ojson::DecodeObject(payload);
  // The decoder's error is handed on unchanged because expectVmessAgrees compares the message too.
  if (!obj) return obj.error();
  const ojson::Object& o = *obj;
  ServerConfig s = model::NewServerConfig();
  s.Protocol = std::string(model::kVMESS);
  // The name falls back from "ps" to "add" and then to a fixed word. The inner call is evaluated
  // first, so "add" is looked up even when "ps" is present.
  s.Name = ojson::StringOr(o, "ps", ojson::StringOr(o, "add", "VMess"));
  s.Address = ojson::String(o, "add");
  s.Port = int32Or(ojson::String(o, "port"), 443);
  s.UUID = ojson::String(o, "id");
  s.AlterID = int32Or(ojson::String(o, "aid"), 0);
  s.Encryption = ojson::StringOr(o, "scy", "auto");
  s.Network = ojson::StringOr(o, "net", "tcp");
  std::string tls = ojson::String(o, "tls");
  s.Security = isBlank(tls) ? "none" : tls;
  s.SNI = ojson::String(o, "sni");
  s.Path = ojson::String(o, "path");
  s.Host = ojson::String(o, "host");
  return s;
}

// Lenient Base64 through a cleaned, padded copy and the strict decoder.
Result<std::string> referenceBase64(std::string_view text) {
  std::string s;
  // White space is trimmed at the ends, but inside the text line breaks alone are dropped. A space
  // in the middle stays in the copy and makes the strict decoder refuse it.
  for (char c : trimView(text)) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  // Fills up to a multiple of four: seven characters get one "=", eight get none thanks to the
  // outer remainder. Five get three, which is no valid padding, so a single character left over is
  // refused.
  s.append((4 - s.size() % 4) % 4, '=');
  // A single "-" or "_" switches the whole text to the URL alphabet, so a "+" or "/" beside it
  // makes decoding fail.
  bool url = s.find_first_of("-_") != std::string::npos;
  auto decoded = base64::decode(s, url ? base64::Alphabet::Url : base64::Alphabet::Standard,
                                /*pad=*/true, /*lenientBits=*/true);
  if (!decoded) return Error("неверные данные Base64");
  return toValidUtf8(std::move(*decoded));
}

// The hysteria2 masking document built as a tree from the decoded query values.
using Params = std::map<std::string, std::string>;

// Returns a copy and leaves the entry in the map, so a key can be read again. A missing key and an
// empty value look the same to the caller.
std::string take(Params& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}
// Presence decides, not content: an empty value under the first key still wins over a filled
// fallback.
std::string takeFirstOf(Params& q, const std::string& key, const std::string& fallback) {
  return q.count(key) ? take(q, key) : take(q, fallback);
}

// Normalises a speed: "100" becomes "100 mbps", while "0" and "-5" become empty, meaning no limit
// is written. "1.5 gbps" is no whole number but holds a digit, so it is kept as it stands; "fast"
// holds none and becomes empty.
std::string referenceBandwidth(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return {};
  int64_t v = 0;
  if (parseInt64(t, &v)) return v > 0 ? std::to_string(v) + " mbps" : std::string();
  for (size_t i = 0; i < t.size();) {
    size_t size = 1;
    // u_isdigit accepts the decimal digits of other scripts as well as 0 to 9, which is why the
    // text is walked by code point and not by byte.
    if (u_isdigit(static_cast<UChar32>(decodeRune(t, i, &size)))) return t;
    i += size;
  }
  return {};
}

// The result is compared as a string, so members must be added in the order the reader writes
// them. For example, mport=20000-30000 with up=100 gives quicParams holding udpHop with those
// ports, then brutalUp "100 mbps", then congestion "brutal".
std::string referenceFinalmask(Params q) {
  std::string fm = trim(take(q, "fm"));
  // A value that starts with a brace is passed through after trimming, with no check that it is
  // valid JSON: " {x" comes out as "{x".
  if (startsWith(fm, "{")) return fm;
  ojson::Ordered doc;
  std::string password = takeFirstOf(q, "obfs-password", "obfsPassword");
  // Both halves are needed: another obfs value or a blank password leaves the udp part out
  // altogether.
  if (equalsFoldAscii(take(q, "obfs"), "salamander") && !isBlank(password)) {
    ojson::Object settings{{"password", password}};
    doc.emplace_back("udp", ojson::Array{ojson::Ordered{{"type", "salamander"},
                                                        {"settings", std::move(settings)}}});
  }
  ojson::Ordered quic;
  std::string ports = trim(take(q, "mport"));
  if (!ports.empty()) {
    ojson::Ordered hop{{"ports", ports}};
    std::string interval = takeFirstOf(q, "hop-interval", "hopInterval");
    if (!isBlank(interval)) hop.emplace_back("interval", interval);
    quic.emplace_back("udpHop", std::move(hop));
  }
  std::string up = referenceBandwidth(takeFirstOf(q, "up", "upmbps"));
  std::string down = referenceBandwidth(takeFirstOf(q, "down", "downmbps"));
  if (!up.empty()) quic.emplace_back("brutalUp", up);
  if (!down.empty()) quic.emplace_back("brutalDown", down);
  std::string congestion = take(q, "congestion");
  // A given congestion value is kept; "brutal" is filled in when it is blank and at least one
  // bandwidth survived normalising.
  if (isBlank(congestion) && (!up.empty() || !down.empty())) congestion = "brutal";
  if (!isBlank(congestion)) quic.emplace_back("congestion", congestion);
  if (!quic.empty()) doc.emplace_back("quicParams", std::move(quic));
  // With nothing to write the result is an empty string, not an empty JSON object.
  if (doc.empty()) return {};
  return *ojson::Encode(ojson::Value(std::move(doc)), "");
}

// --- inputs -------------------------------------------------------------------------------

// Texts that exercise escaping: quotes, backslashes, control and HTML characters, non-ASCII,
// line separators, invalid bytes.
const std::vector<std::string> kAwkwardTexts = {
    "",         " ",        "plain", "a\"b",       "back\\slash",  "tab\there",
    "nl\nx",    "\x01\x1f", "<&>",   "Нидерланды", "\xe2\x80\xa8", "\xe2\x80\xa9 z",
    "\xff\xfe", "\x7f",     "١٢٣",   " 5 "};

// Draws inputs from a generator with a fixed seed, so a failure can be repeated. An added or moved
// draw shifts all later inputs in the same test. The standard leaves the algorithm of
// uniform_int_distribution open, so another standard library may draw different values from the
// same seed.
class Random {
 public:
  explicit Random(uint32_t seed) : gen_(seed) {}
  // n must not be zero: n - 1 would wrap to the largest size_t and the result would be no valid
  // index.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  // The reference points into v. A caller that passes a temporary vector must copy the element
  // within the same full expression, as randomValue does by returning a string.
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  std::string bytes(size_t max, std::string_view from) {
    std::string s(below(max + 1), ' ');
    for (char& c : s) c = from[below(from.size())];
    return s;
  }

 private:
  std::mt19937 gen_;
};

std::string jsonText(std::string_view s) {
  return *ojson::Encode(ojson::Value(std::string(s)));
}

const std::vector<std::string> kVmessNames = {
    "ps",   "add", "port", "id", "aid", "scy",      "net",       "tls",  "sni", "path",
    "host", "v",   "type", "PS", "Add", "p\\u0073", "\\u0061dd", "pórt", "",    "id "};

// A JSON value of any kind, as text, now and then malformed.
std::string randomValue(Random& r, int depth) {
  // Beyond depth 3 the two container cases are cut off, which bounds the recursion.
  switch (r.below(depth > 3 ? 9 : 11)) {
    case 0:
      return "null";
    case 1:
      return r.chance(50) ? "true" : "false";
    case 2:
      // Valid numbers stand beside spellings that JSON forbids, such as "00" and "1.". 4294967297
      // is 2^32 + 1, which would turn into 1 if it were cut to 32 bits.
      return r.pick(std::vector<std::string>{"443", "-1", "8443.0", "1e3", "2147483648", "0", "-0",
                                             "00", "1.", "+1", "0x10", "4294967297"});
    case 3:
    case 4:
    case 5:
      return jsonText(r.pick(kAwkwardTexts));
    case 6:
      return r.pick(std::vector<std::string>{R"("\u00e9\n\"")", R"("\ud800")", R"("a\/b")",
                                             R"("\uD83D\uDE00")", "\"raw\ttab\"", R"("\x")"});
    case 7:
      return "\"" + r.bytes(6, "ab1 .:/-") + "\"";
    case 8:
      return r.pick(std::vector<std::string>{"tru", "nul", "\"open", "-", "[1,]", "{,}", "x"});
    case 9: {
      std::string a = "[";
      // n is drawn once in the initialiser; a draw in the condition would give a new limit on each
      // pass.
      for (size_t i = 0, n = r.below(3); i < n; ++i)
        a += (i ? "," : "") + randomValue(r, depth + 1);
      return a + "]";
    }
    default: {
      std::string o = "{";
      for (size_t i = 0, n = r.below(4); i < n; ++i) {
        o += (i ? "," : "") + std::string("\"") +
             r.pick(std::vector<std::string>{"b", "a", "b", "z"}) +
             "\":" + randomValue(r, depth + 1);
      }
      return o + "}";
    }
  }
}

std::string randomVmessBody(Random& r) {
  std::string body = r.chance(10) ? " \n{" : "{";
  size_t members = r.below(14);
  for (size_t i = 0; i < members; ++i) {
    if (i) body += r.chance(3) ? " ," : ",";
    body += "\"" + r.pick(kVmessNames) + "\"" + (r.chance(5) ? " : " : ":") + randomValue(r, 0);
  }
  body += r.chance(3) ? "" : "}";
  if (r.chance(10)) body += r.pick(std::vector<std::string>{" trailing", "}", ",", "\x01"});
  return body;
}

// A body changed in one place: a byte replaced, dropped or added, or the text cut short.
std::string mutate(Random& r, std::string body) {
  // An earlier mutation may have cut the body to nothing, and below(0) has no valid result.
  if (body.empty()) return "{";
  size_t at = r.below(body.size());
  const std::string_view bytes = "{}[]\":,\\ 0\x80\xffnt";
  switch (r.below(4)) {
    case 0:
      body[at] = bytes[r.below(bytes.size())];
      break;
    case 1:
      body.erase(at, 1);
      break;
    case 2:
      body.insert(at, 1, bytes[r.below(bytes.size())]);
      break;
    default:
      body.resize(at);
  }
  return body;
}

// The bodies of the vmess links among the fuzz seeds.
std::vector<std::string> vmessSeedBodies() {
  std::vector<std::string> bodies;
  const auto seeds = std::filesystem::path(TW_SOURCE_DIR) / "fuzz/corpus/fuzz_parse_server";
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::string link = tryReadFile(entry.path().string()).value_or("");
    std::string_view trimmed = trimView(link);
    if (!hasPrefixFold(trimmed, "vmess://")) continue;
    if (auto payload = decodeBase64Lenient(trimmed.substr(8))) bodies.push_back(*payload);
  }
  return bodies;
}

// Covers nulls, repeated and escaped keys, wrong top-level types and invalid bytes. The bracket
// runs nest 1001, 999 and 1000 levels deep, counting the outer brace of the last two, so both
// readers must agree on how much depth they accept.
std::vector<std::string> vmessFixtureBodies() {
  std::vector<std::string> bodies = {
      R"({"v":"2","ps":"n","add":"1.2.3.4","port":"8443","id":"u","aid":"4","scy":"aes-128-gcm",)"
      R"("net":"ws","type":"none","host":"h","path":"/p","tls":"tls","sni":"s"})",
      R"({"ps":null,"add":"1.2.3.4","port":8443,"id":"u"})",
      R"({"ps":"a","ps":"b","add":{"z":1,"a":[true,null,"x"]},"port":[443],"tls":" "})",
      R"({"ps":"a","ps":null,"add":"h","aid":-2147483648,"port":"2147483648"})",
      R"({"p\u0073":"escaped name","PS":"other case","host":"\u0068\n"})",
      R"({"id":"u"} trailing)",
      R"([{"ps":"n"}])",
      "hello",
      "",
      "{\"ps\":\"\xff\xfe\"}",
      std::string(1001, '[') + std::string(1001, ']'),
      "{\"ps\":" + std::string(998, '[') + std::string(998, ']') + "}",
      "{\"ps\":" + std::string(999, '[') + std::string(999, ']') + "}",
  };
  bodies.push_back(*decodeBase64Lenient(testing_fixtures::vmessLink().substr(8)));
  for (const std::string& body : vmessSeedBodies()) bodies.push_back(body);
  return bodies;
}

void expectVmessAgrees(const std::string& body) {
  std::string link = "vmess://" + base64::encode(body);
  auto got = ParseServer(link);
  // The reference reads the decoded payload and not the body itself, because lenient decoding
  // replaces invalid UTF-8 and ParseServer is given only the link.
  auto payload = decodeBase64Lenient(link.substr(8));
  ASSERT_TRUE(payload.ok());
  auto want = referenceVmess(*payload);
  ASSERT_EQ(got.ok(), want.ok()) << body;
  if (!want.ok()) {
    EXPECT_EQ(got.error().text(), want.error().text()) << body;
    return;
  }
  EXPECT_EQ(json(*got), json(*want)) << body;
}

// --- cases --------------------------------------------------------------------------------

TEST(VmessReader, AgreesWithTheTreeOnFixtures) {
  EXPECT_GE(vmessSeedBodies().size(), 2u);  // the seeds were found and read
  for (const std::string& body : vmessFixtureBodies()) expectVmessAgrees(body);
}

TEST(VmessReader, AgreesWithTheTreeOnRandomAndMutatedBodies) {
  Random r(20240611);
  std::vector<std::string> seeds = vmessFixtureBodies();
  size_t accepted = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    // Odd rounds build a fresh body and even rounds take a known one; up to two mutations follow,
    // so some inputs stay unchanged.
    std::string body = i % 2 ? randomVmessBody(r) : r.pick(seeds);
    for (size_t k = 0, n = r.below(3); k < n; ++k) body = mutate(r, body);
    auto payload = decodeBase64Lenient(base64::encode(body));
    (referenceVmess(*payload).ok() ? accepted : refused)++;
    expectVmessAgrees(body);
    // An ASSERT in the helper ends the helper alone, so this stops the loop before one fault is
    // reported thousands of times.
    if (testing::Test::HasFailure()) break;
  }
  // Both outcomes are exercised in earnest.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 500u);
}

// Six characters at lengths 0 to 6 make 55987 texts, which is where the lower bound at the end
// comes from.
TEST(LenientBase64, AgreesWithTheStrictDecoderOnEveryShortText) {
  // Every text of up to six characters over a set that reaches each rule: both alphabets, the
  // padding, line breaks inside, white space around.
  const std::string_view set = "Q/-=\n ";
  std::string text;
  std::vector<size_t> digits;
  size_t checked = 0;
  for (size_t len = 0; len <= 6; ++len) {
    digits.assign(len, 0);
    for (;;) {
      text.clear();
      for (size_t d : digits) text.push_back(set[d]);
      auto got = decodeBase64Lenient(text);
      auto want = referenceBase64(text);
      ASSERT_EQ(got.ok(), want.ok()) << quote(text);
      if (want.ok()) {
        ASSERT_EQ(*got, *want) << quote(text);
      }
      ++checked;
      // Counts up like an odometer with the lowest digit first: with two digits, {5, 0} becomes
      // {0, 1}. When each digit has wrapped, k reaches len and this length is done; for length 0
      // that happens right after the empty text.
      size_t k = 0;
      while (k < len && ++digits[k] == set.size()) digits[k++] = 0;
      if (k == len) break;
    }
  }
  EXPECT_GT(checked, 50000u);
}

TEST(LenientBase64, AgreesWithTheStrictDecoderOnRandomTexts) {
  Random r(7);
  for (int i = 0; i < 3000; ++i) {
    // The length is given because the set starts with a zero byte, at which a plain C string would
    // end.
    std::string bytes = r.bytes(40, std::string_view("\x00\xff\xd0\x9fzA?>\xe2\x80\xa8", 11));
    std::string text = base64::encode(
        bytes, r.chance(50) ? base64::Alphabet::Url : base64::Alphabet::Standard, r.chance(50));
    for (size_t k = 0, n = r.below(4); k < n; ++k) {
      size_t at = r.below(text.size() + 1);
      // The position may equal the size, so characters are also appended, and an empty text can
      // grow.
      text.insert(at, 1, "\r\n=-_+/ a\t"[r.below(10)]);
    }
    auto got = decodeBase64Lenient(text);
    auto want = referenceBase64(text);
    ASSERT_EQ(got.ok(), want.ok()) << quote(text);
    if (want.ok()) {
      ASSERT_EQ(*got, *want) << quote(text);
    }
  }
}

// Trimming rune by rune from the front, the way trimView worked before its quick answer for
// texts that begin and end with visible ASCII.
std::string_view referenceTrim(std::string_view s) {
  // Boundaries are recorded on a forward walk, so trimming the end never has to guess where a
  // multi-byte character starts.
  std::vector<std::pair<size_t, size_t>> runes;  // start and size
  for (size_t i = 0; i < s.size();) {
    size_t n;
    decodeRune(s, i, &n);
    runes.emplace_back(i, n);
    i += n;
  }
  auto space = [&](const std::pair<size_t, size_t>& r) {
    size_t n;
    char32_t c = decodeRune(s, r.first, &n);
    // decodeRune marks a bad byte as U+FFFD of size 1. Such a byte counts as content and stops the
    // trimming.
    return isSpace(c) && !(c == 0xFFFD && n == 1);
  };
  size_t first = 0, last = runes.size();
  while (first < last && space(runes[first])) ++first;
  while (last > first && space(runes[last - 1])) --last;
  if (first == last) return s.substr(0, 0);
  return s.substr(runes[first].first,
                  runes[last - 1].first + runes[last - 1].second - runes[first].first);
}

TEST(TrimQuick, AgreesWithTrimmingRuneByRuneOnEveryJoinOfThreePieces) {
  // The 15 pieces give 3375 joins, and the empty piece adds the shorter ones. "~" and 0x7F lie on
  // either side of the end of visible ASCII, and U+00A0, U+3000 and U+0085 are spaces beyond
  // ASCII.
  const std::vector<std::string> pieces = {
      "",         " ",        "\t",   "\r\n", "a", "~",   "\x7f", "\xc2\xa0", "\xe3\x80\x80",
      "\xc2\x85", "\xd0\x96", "\xff", "\x80", "#", "\x01"};
  for (const auto& a : pieces) {
    for (const auto& b : pieces) {
      for (const auto& c : pieces) {
        std::string text = a + b + c;
        EXPECT_EQ(trimView(text), referenceTrim(text)) << quote(text);
        EXPECT_EQ(isBlank(text), referenceTrim(text).empty()) << quote(text);
      }
    }
  }
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: with a signed char, 0xC3 would be negative and its shift would
  // index before kHex.
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

TEST(Hysteria2Finalmask, AgreesWithTheTreeOnRandomLinks) {
  const std::vector<std::string> keys = {"obfs",         "obfs-password", "obfsPassword", "mport",
                                         "hop-interval", "hopInterval",   "up",           "upmbps",
                                         "down",         "downmbps",      "congestion",   "fm"};
  std::vector<std::string> values = kAwkwardTexts;
  values.insert(values.end(), {"salamander", "SALAMANDER", "100", "0", "-5", "1.5 gbps",
                               "20000-30000", "bbr", "{\"udp\":[]}", " {x", "fast"});
  Random r(99);
  size_t built = 0;
  for (int i = 0; i < 3000; ++i) {
    Params params;
    std::string link = "hy2://pw@example.com?sni=s";
    for (const std::string& key : keys) {
      // The two keys that the salamander part needs together are drawn more often, or that part
      // would rarely be built.
      if (!r.chance(key == "obfs" || key == "obfs-password" ? 70 : 35)) continue;
      std::string value = key == "obfs" && r.chance(80) ? "salamander" : r.pick(values);
      // The map holds the repaired text since the link's value is repaired after decoding.
      // Encoding every byte in the link keeps "&", "=" or "+" in a value from being read as
      // syntax.
      params[key] = toValidUtf8(value);
      link += "&" + key + "=" + percentEncode(value);
    }
    auto got = ParseServer(link);
    ASSERT_TRUE(got.ok()) << link << ": " << got.error().text();
    std::string want = referenceFinalmask(params);
    ASSERT_EQ(got->Finalmask, want) << link;
    // Adds one for each expected document that begins with a member, including those passed
    // through from "fm". The bound below demands more than half of the 3000 rounds, so that
    // comparing empty strings cannot carry the test.
    built += startsWith(want, "{\"");
  }
  EXPECT_GT(built, 1500u);
}

}  // namespace
}  // namespace tw::subscription
