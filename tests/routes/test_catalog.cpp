// The signed catalogue: envelope and signature, format checks, adoption and the sync record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "routes/catalog.h"
#include "routes/fields.h"
#include "routes/routes.h"
#include "routes_fixture.h"
#include "signing/signing_kit.h"
#include "support/random_record.h"
#include "util/base64.h"

namespace tw::routes {
namespace {

using testing::texts;

// A pack that passes validation, for tests to spoil one member at a time. The id goes into the
// name too, so "one" becomes "Набор one", the name the adoption tests expect back.
CatalogPack goodPack(std::string id) {
  CatalogPack p;
  p.ID = std::move(id);
  p.Name = "Набор " + p.ID;
  p.About = "Описание";
  p.Act = "direct";
  p.Icon = "globe";
  p.Tint = "#A0b1C2";
  p.Rules = {Condition{{"domain", texts({"geosite:x", "full:a.com"})}}};
  return p;
}

// Two valid packs that differ where it matters: "one" is direct and carries an exception, "two"
// goes through the VPN and has none, since exceptions are accepted on direct packs alone. Edits in
// the tests rely on this order, index 0 for "one" and 1 for "two".
Catalog goodCatalog() {
  Catalog c;
  c.Version = 7;
  c.UpdatedAt = "2024-05-01";
  c.Packs = {goodPack("one"), goodPack("two")};
  c.Packs[1].Act = "vpn";
  c.Packs[0].VPNRules = {Condition{{"ip", texts({"1.2.3.4", "10.0.0.0/8", "geoip:ru"})}}};
  return c;
}

// The exact bytes that get signed. value() needs the encoding to succeed, so this is for
// catalogues that JSON can hold.
std::string payloadOf(const Catalog& c) {
  return ojson::Encode(ToJson(c)).value();
}

// Signs with a key pair made for the test and opens with the matching public key, so the checks
// don't depend on the key the build carries.
class Envelopes : public ::testing::Test {
 protected:
  // Declared before verify, whose initializer reads it; members are initialized in declaration
  // order.
  signing::KeyPair key = signing::NewKeyPair();
  VerifyKey verify{key.publicKeyBase64(), std::string(CatalogPrefix())};

  std::string sealed(std::string_view payload, std::string_view prefix = CatalogPrefix()) {
    return signing::Envelope(payload, prefix, key.privateKey).value();
  }
  // The signature alone, over the raw payload and not its base64 form, so that a test can put it
  // beside a different payload.
  std::string sigOf(std::string_view payload) {
    return base64::encode(signing::Sign(payload, CatalogPrefix(), key.privateKey).value());
  }
  // Gives the refusal's error. If the bytes open after all, the test is marked failed and an empty
  // error comes back, so error() is not asked of a good result.
  Error openError(std::string_view bytes) {
    auto r = OpenCatalog(bytes, verify);
    EXPECT_FALSE(r.ok());
    return r.ok() ? Error("") : r.error();
  }
};

TEST_F(Envelopes, GoodSignatureGivesTheCatalogue) {
  auto r = OpenCatalog(sealed(payloadOf(goodCatalog())), verify);
  // The streamed text is evaluated on failure alone, so error() is not reached when the result is
  // good.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, goodCatalog());
  // One rule in each of the two packs plus the exception of "one" make three.
  EXPECT_EQ(r->Conditions().size(), 3u);
  EXPECT_EQ(r->Conditions()[0], goodCatalog().Packs[0].VPNRules[0]);  // exceptions first
}

TEST_F(Envelopes, PrefixIsOneLineOfNineteenBytesDistinctFromTheUpdateOnes) {
  std::string_view prefix = CatalogPrefix();
  EXPECT_EQ(prefix.size(), 19u);
  // In 19 bytes, index 18 is the last, and find gives the first match, so the newline ends the
  // prefix and occurs nowhere before.
  EXPECT_EQ(prefix.find('\n'), 18u);
  EXPECT_EQ(BuildKey().prefix, prefix);
}

// A wrong key, a wrong prefix, changed content and a malformed, empty or absent signature give the
// same message, so the reader of the error cannot tell them apart.
TEST_F(Envelopes, SignatureFailures) {
  const std::string payload = payloadOf(goodCatalog());
  const Error bad("подпись каталога правил не сошлась");
  signing::KeyPair other = signing::NewKeyPair();
  EXPECT_EQ(openError(signing::Envelope(payload, CatalogPrefix(), other.privateKey).value()), bad);
  // The key is right here, but the prefix is part of what is signed, so a signature made for an
  // update does not pass for a catalogue.
  EXPECT_EQ(openError(sealed(payload, "tarnwick-update-v1\n")), bad);
  std::string tampered = payload;
  // Overwrites one byte of a two-byte letter: the length stays the same and the old signature no
  // longer fits the content.
  tampered[tampered.find("Описание")] = 'X';
  EXPECT_EQ(openError(signing::EnvelopeOf(base64::encode(tampered), sigOf(payload))), bad);
  EXPECT_EQ(openError(signing::EnvelopeOf(base64::encode(payload), "***")), bad);
  EXPECT_EQ(openError(signing::EnvelopeOf(base64::encode(payload), "")), bad);
  // With no sig member at all the envelope still counts as readable, and the failure is the
  // signature's.
  EXPECT_EQ(openError(R"({"payload":")" + base64::encode(payload) + "\"}"), bad);
  // A key that is not 32 bytes verifies nothing; a development build carries none.
  VerifyKey shortKey{base64::encode(key.publicKey.substr(0, 31)), verify.prefix};
  EXPECT_FALSE(OpenCatalog(sealed(payload), shortKey).ok());
  // Applies to a build without a public key; there even a well-formed envelope must be refused,
  // with the ordinary signature message.
  if (BuildKey().publicKey.empty()) {
    auto r = OpenCatalog(sealed(payload));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), bad);
  }
}

TEST_F(Envelopes, UnreadableAndDamaged) {
  const Error unreadable("каталог правил не разобран");
  EXPECT_EQ(openError("not json"), unreadable);
  EXPECT_EQ(openError("[1,2]"), unreadable);
  EXPECT_EQ(openError(R"({"payload":5,"sig":""})"), unreadable);
  // The signature belongs to other text, yet the answer is about damage: undecodable base64 is
  // reported ahead of a signature mismatch.
  EXPECT_EQ(openError(signing::EnvelopeOf("not base64!", sigOf("x"))),
            Error("каталог правил повреждён"));
  // From here the signatures are good, so the refusal comes from reading the payload: text that is
  // not JSON, a version given as a string, a rule that is a number.
  EXPECT_EQ(openError(sealed("this is not JSON")), unreadable);
  EXPECT_EQ(openError(sealed(R"({"version":"7","packs":[]})")), unreadable);
  EXPECT_EQ(openError(sealed(R"({"version":7,"packs":[{"rules":[5]}]})")), unreadable);
  // A signed but invalid catalogue gives the validation's message.
  EXPECT_EQ(openError(sealed(R"({"version":0,"packs":[]})")),
            Error("у каталога правил нет версии"));
}

TEST_F(Envelopes, SizeIsCappedBeforeReading) {
  const std::string env = sealed(payloadOf(goodCatalog()));
  ASSERT_LT(env.size(), kMaxCatalogEnvelope);
  // Trailing spaces are legal JSON whitespace, so they bring the envelope to exactly the cap
  // without changing its content; the cap itself is still accepted.
  std::string atCap = env + std::string(kMaxCatalogEnvelope - env.size(), ' ');
  auto r = OpenCatalog(atCap, verify);
  EXPECT_TRUE(r.ok()) << r.error().text();
  // One byte more is refused whatever it holds, with words the refresh counts as a bad
  // catalogue rather than a network failure.
  EXPECT_EQ(openError(atCap + " "), Error("каталог правил не разобран: больше 4 МиБ"));
}

TEST_F(Envelopes, MemberNamesIgnoreCaseAndUnknownOnesAreSkipped) {
  std::string payload =
      R"({"VERSION":2,"extra":{"a":1},"packs":[{"ID":"p","Name":" P ","act":"block","icon":"x",)"
      R"("tint":"#000000","rules":[{"port":"443"}],"future":true}]})";
  // The envelope's own names vary in case as well. The signature covers the payload text as
  // written, unknown members included, so skipping them happens after verification.
  auto env =
      ojson::Encode(ojson::Ordered{{"Payload", base64::encode(payload)}, {"SIG", sigOf(payload)}});
  auto r = OpenCatalog(*env, verify);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Version, 2);
  // The spaces around " P " are gone in the pack list.
  EXPECT_EQ(r->toPackList()[0].Name, "P");
}

// One row of the validation table: an edit to a good catalogue and the exact message it must
// cause. The edit is a plain function pointer, so its lambda can capture nothing.
struct Invalid {
  const char* what;
  void (*edit)(Catalog&);
  const char* error;  // nullptr: valid
};

// Copies of one valid condition, for rows where the number of conditions matters and not their
// content.
std::vector<Condition> conditions(size_t n) {
  return std::vector<Condition>(n, Condition{{"network", "tcp"}});
}

// Limits are tried on both sides where a row pair exists: 50 and 51 packs, names of 40 and 41,
// descriptions of 200 and 201, 20 and 21 conditions. Packs are numbered from 1 in messages about
// ids, and named by id in the later ones.
const Invalid kInvalid[] = {
    {"version 0", [](Catalog& c) { c.Version = 0; }, "у каталога правил нет версии"},
    {"negative version", [](Catalog& c) { c.Version = -3; }, "у каталога правил нет версии"},
    {"no packs", [](Catalog& c) { c.Packs.clear(); },
     "в каталоге правил должно быть от 1 до 50 наборов"},
    {"51 packs",
     [](Catalog& c) {
       c.Packs.clear();
       // Ids p0 to p50 are distinct, so the count of 51 is the reason for refusal and not a
       // repeated id.
       for (int i = 0; i < 51; i++) c.Packs.push_back(goodPack("p" + std::to_string(i)));
     },
     "в каталоге правил должно быть от 1 до 50 наборов"},
    {"50 packs",
     [](Catalog& c) {
       c.Packs.clear();
       for (int i = 0; i < 50; i++) c.Packs.push_back(goodPack("p" + std::to_string(i)));
     },
     nullptr},
    {"duplicate id in pack 3", [](Catalog& c) { c.Packs.push_back(goodPack("one")); },
     "набор 3: неверный или повторный id \"one\""},
    {"bad id", [](Catalog& c) { c.Packs[0].ID = "-x"; },
     "набор 1: неверный или повторный id \"-x\""},
    {"name of 40 with spaces",
     [](Catalog& c) { c.Packs[0].Name = "  " + std::string(40, 'n') + "  "; }, nullptr},
    {"name of 41", [](Catalog& c) { c.Packs[0].Name = std::string(41, 'n'); },
     "набор one: название от 1 до 40 символов"},
    {"blank name", [](Catalog& c) { c.Packs[0].Name = "   "; },
     "набор one: название от 1 до 40 символов"},
    {"about of 200 letters",
     [](Catalog& c) {
       c.Packs[0].About.clear();
       // The letter takes two bytes in UTF-8, so this is 400 bytes and still valid: the limit
       // counts characters.
       for (int i = 0; i < 200; i++) c.Packs[0].About += "ж";
     },
     nullptr},
    {"about of 201", [](Catalog& c) { c.Packs[0].About = std::string(201, 'a'); },
     "набор one: описание длиннее 200 символов"},
    {"unknown action", [](Catalog& c) { c.Packs[1].Act = "VPN"; },
     "набор two: неизвестное действие \"VPN\""},
    {"library icon", [](Catalog& c) { c.Packs[0].Icon = "l:arrow-up-2"; }, nullptr},
    {"bad icon", [](Catalog& c) { c.Packs[0].Icon = "l:Arrow"; },
     "набор one: неверный значок \"l:Arrow\""},
    {"long icon", [](Catalog& c) { c.Packs[0].Icon = std::string(25, 'a'); },
     "набор one: неверный значок \"aaaaaaaaaaaaaaaaaaaaaaaaa\""},
    {"bad tint", [](Catalog& c) { c.Packs[0].Tint = "#12345"; },
     "набор one: цвет должен быть вида #rrggbb"},
    {"exceptions on a vpn pack", [](Catalog& c) { c.Packs[1].VPNRules = conditions(1); },
     "набор two: исключения через VPN допустимы только для набора без VPN"},
    {"exceptions on a block pack", [](Catalog& c) { c.Packs[0].Act = "block"; },
     "набор one: исключения через VPN допустимы только для набора без VPN"},
    {"12 rules and 8 exceptions",
     [](Catalog& c) {
       c.Packs[0].Rules = conditions(12);
       // Rules and exceptions share one limit: 12 + 8 = 20 is just allowed.
       c.Packs[0].VPNRules = conditions(8);
     },
     nullptr},
    {"12 rules and 9 exceptions",
     [](Catalog& c) {
       c.Packs[0].Rules = conditions(12);
       // 12 + 9 = 21 is refused although either list alone would fit.
       c.Packs[0].VPNRules = conditions(9);
     },
     "набор one: от 1 до 20 условий"},
    {"no rules", [](Catalog& c) { c.Packs[1].Rules.clear(); }, "набор two: от 1 до 20 условий"},
    {"exception numbered after the rules",
     [](Catalog& c) {
       c.Packs[0].Rules = conditions(2);
       // The two rules take numbers 1 and 2, so the first exception is condition 3. Upper case is
       // what makes it invalid.
       c.Packs[0].VPNRules = {Condition{{"network", "TCP"}}};
     },
     "набор one, условие 3: network: tcp, udp или tcp,udp"},
};

TEST(Validate, PackRules) {
  for (const auto& c : kInvalid) {
    Catalog cat = goodCatalog();
    // The edit works on a fresh copy, so changes from earlier rows do not pile up.
    c.edit(cat);
    auto st = cat.Validate();
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().text(), c.error) << c.what;
    } else {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().text();
    }
  }
}

// One condition as JSON text with the exact message validCondition must give for it.
struct CondCase {
  const char* json;
  const char* error;  // nullptr: valid
};

class Conditions : public ::testing::TestWithParam<CondCase> {};

TEST_P(Conditions, Check) {
  auto v = ojson::Decode(GetParam().json);
  ASSERT_TRUE(v.ok()) << GetParam().json;
  // The "null" row decodes to something other than an object; it becomes an empty condition and
  // must fail like "{}".
  Condition c = v->isObject() ? v->asObject() : Condition{};
  auto st = validCondition(c);
  if (GetParam().error) {
    ASSERT_FALSE(st.ok()) << GetParam().json;
    EXPECT_EQ(st.error().text(), GetParam().error);
  } else {
    EXPECT_TRUE(st.ok()) << GetParam().json << ": " << st.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Conditions,
    ::testing::Values(
        CondCase{"{}", "пустое условие"}, CondCase{"null", "пустое условие"},
        CondCase{R"({"port":443})", "port: строка вида 443 или 1000-2000,8443"},
        CondCase{R"({"port":"1000-2000,8443"})", nullptr},
        CondCase{R"({"port":"80,"})", "port: строка вида 443 или 1000-2000,8443"},
        CondCase{R"({"network":"TCP"})", "network: tcp, udp или tcp,udp"},
        CondCase{R"({"network":"tcp,udp"})", nullptr},
        CondCase{R"({"protocol":["http","tls","quic","bittorrent","http"]})",
                 "protocol: от 1 до 4 значений"},
        CondCase{R"({"protocol":[]})", "protocol: от 1 до 4 значений"},
        CondCase{R"({"protocol":"tls"})", "protocol: от 1 до 4 значений"},
        CondCase{R"({"protocol":["ssh"]})", "protocol: неизвестное значение \"ssh\""},
        CondCase{R"({"ip":["geoip:ru"]})", nullptr},
        CondCase{R"({"ip":["2001:db8::/32","::1","10.1.2.3/8"]})", nullptr},
        CondCase{R"({"ip":[""]})", "ip: пустая строка или пробел в \"\""},
        CondCase{R"({"ip":["example.com"]})", "ip: \"example.com\" — не адрес и не подсеть"},
        CondCase{R"({"ip":["GEOIP:ru"]})", "ip: \"GEOIP:ru\" — не адрес и не подсеть"},
        CondCase{R"({"domain":["a b"]})", "domain: пустая строка или пробел в \"a b\""},
        CondCase{R"({"domain":["a\tb"]})", "domain: пустая строка или пробел в \"a\\tb\""},
        CondCase{R"({"domain":[]})", "domain: нужен список от 1 до 5000 строк"},
        CondCase{R"({"domain":["a",1]})", "domain: нужен список от 1 до 5000 строк"},
        CondCase{R"({"domain":"a"})", "domain: нужен список от 1 до 5000 строк"},
        CondCase{R"({"outboundTag":"x"})", "недопустимый ключ \"outboundTag\""}));

TEST(Conditions, ListLimits) {
  // Exactly 5000 entries, the top of the range. They are identical, so repeats are accepted and
  // still count; the one appended below makes 5001.
  ojson::Array items(5000, ojson::Value("full:a.com"));
  EXPECT_TRUE(validCondition(Condition{{"domain", items}}).ok());
  items.emplace_back("full:b.com");
  EXPECT_FALSE(validCondition(Condition{{"domain", items}}).ok());
}

TEST(Adoption, OnlyAHigherVersionMayReplaceTheOneInForce) {
  const struct {
    int64_t fresh, inForce;
    bool may;
  } cases[] = {
      {1, 0, true},   // the first catalogue over the built-in packs
      {9, 7, true},   // newer
      {7, 7, false},  // the same again
      {6, 7, false},  // older, as a stale mirror or a replay would send
      {1, 100, false},
  };
  for (const auto& c : cases) {
    Catalog fresh = goodCatalog();
    // The packs stay the same in each case, so the version alone decides.
    fresh.Version = c.fresh;
    EXPECT_EQ(MayAdopt(fresh, c.inForce), c.may) << c.fresh << " over " << c.inForce;
  }
}

TEST(Adoption, BuiltinFirstThenNamesOfNewAndChangedPacks) {
  ActivePacks active;
  EXPECT_EQ(active.version(), 0);
  EXPECT_EQ(*active.current(), BuiltinPacks());
  ASSERT_EQ(BuiltinPacks().size(), 6u);

  Catalog a = goodCatalog();
  // use() returns the names of packs that are new or changed against the list in force; neither of
  // these is among the built-in ones.
  EXPECT_EQ(active.use(a), (std::vector<std::string>{"Набор one", "Набор two"}));
  EXPECT_EQ(active.version(), 7);
  PackSnapshot before = active.current();

  Catalog b = a;
  b.Version = 8;
  b.Packs[1].About = "Новое описание";
  EXPECT_EQ(active.use(b), std::vector<std::string>{"Набор two"});
  // The same catalogue again puts nothing new in force, so there is nothing to name.
  EXPECT_EQ(active.use(b), std::vector<std::string>{});
  // A reader's snapshot is never changed by an adoption.
  EXPECT_EQ((*before)[1].About, "Описание");

  Catalog c = b;
  c.Packs.erase(c.Packs.begin());  // a dropped pack is not named
  // After the erase, index 0 is "two", so this changes its rule and it is the one named. The
  // version is still 8, which use() accepts: comparing versions is left to MayAdopt.
  c.Packs[0].Rules[0] = Condition{{"network", "udp"}};
  EXPECT_EQ(active.use(c), std::vector<std::string>{"Набор two"});
  EXPECT_EQ(active.current()->size(), 1u);
}

TEST(Adoption, RulesFollowTheAdoptedListAndReadersRunAlongside) {
  ActivePacks active;
  Catalog cat = goodCatalog();
  Config cfg;
  // Deliberately not in catalogue order, and "ru" matches no pack of the catalogue, so it adds no
  // rule once that is adopted.
  cfg.Packs = {"two", "one", "ru"};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // One snapshot serves the whole pass, so the rules come from a single list even if an
      // adoption lands meanwhile. The reader may also run before the first adoption, so the
      // built-in list has to give three rules for these ids too.
      PackSnapshot snap = active.current();
      size_t n = cfg.Rules(*snap).size();
      EXPECT_EQ(n, 3u);
    }
  });
  for (int i = 0; i < 200; i++) {
    cat.Version = i + 1;
    active.use(cat);
  }
  stop = true;
  // The reader uses active and cfg by reference, and a std::thread destroyed while joinable ends
  // the program, so it is joined before the test goes on.
  reader.join();
  auto tags = cfg.Rules(*active.current());
  ASSERT_EQ(tags.size(), 3u);
  // A pack's exceptions become a rule of their own, tagged with "#vpn" and placed ahead of the
  // pack's main rule.
  EXPECT_EQ(tags[0].Tag, "tw:p:one#vpn");
  EXPECT_EQ(tags[1].Tag, "tw:p:one");
  EXPECT_EQ(tags[2].Tag, "tw:p:two");  // the catalogue's order, not the user's
}

TEST(PackPrint, CoversWhatRoutesAndShowsButNotTheId) {
  Pack p = goodCatalog().toPackList()[0];
  Pack q = p;
  q.ID = "other";
  q.JSON = "whatever";
  EXPECT_EQ(packPrint(p), packPrint(q));
  // The changed id and JSON made no difference above, so the tint is what parts the two prints.
  q.Tint = "#000000";
  EXPECT_NE(packPrint(p), packPrint(q));
  // Starts again from p, leaving the lost exceptions as the one difference.
  Pack r = p;
  r.vpnRules.clear();
  EXPECT_NE(packPrint(p), packPrint(r));
}

// The payload as the signing tool writes it: a pack's exceptions first and only where it has
// any, its rules null while it has none, and no packs as null.
TEST(CatalogJson, TheSignedPayloadKeepsItsMembersAndOrder) {
  Catalog c = goodCatalog();
  // Validate would refuse a pack without rules, but writing and reading a record do not validate,
  // so the null form can be checked here.
  c.Packs[1].Rules.clear();
  const std::string text = payloadOf(c);
  EXPECT_EQ(text, R"({"version":7,"updatedAt":"2024-05-01","packs":[)"
                  R"({"vpnRules":[{"ip":["1.2.3.4","10.0.0.0/8","geoip:ru"]}],"id":"one",)"
                  R"("name":"Набор one","about":"Описание","act":"direct","icon":"globe",)"
                  R"("tint":"#A0b1C2","rules":[{"domain":["geosite:x","full:a.com"]}]},)"
                  R"({"id":"two","name":"Набор two","about":"Описание","act":"vpn","icon":"globe",)"
                  R"("tint":"#A0b1C2","rules":null}]})");
  auto back = ojson::ReadRecord<Catalog>(ojson::Decode(text).value());
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The null rules of "two" read back as an empty list, which is why the catalogues compare equal.
  EXPECT_EQ(*back, c);
  EXPECT_EQ(payloadOf(Catalog{}), R"({"version":0,"updatedAt":"","packs":null})");
}

TEST(CatalogJson, ConditionsAreObjectsOrNull) {
  // Wraps the rules in a pack that has no other member; reading accepts that, so the outcome
  // depends on the rules alone.
  auto read = [](std::string_view rules) {
    return ojson::ReadRecord<CatalogPack>(
        ojson::Decode(std::string(R"({"rules":)") + std::string(rules) + "}").value());
  };
  auto kept = read(R"([{"port":"443"},null])");
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  ASSERT_EQ(kept->Rules.size(), 2u);
  // A null keeps its place as an empty condition instead of being dropped, so later conditions
  // keep their numbers; validCondition is what refuses it.
  EXPECT_TRUE(kept->Rules[1].empty());
  // One element of the wrong kind fails the whole read, with the field named in the message.
  EXPECT_EQ(read(R"([{"port":"443"},"ip"])").error().text(), "поле rules: ожидался список условий");
  EXPECT_FALSE(read(R"({"port":"443"})").ok());
}

// Each routing record read back from the text its table writes.
TEST(RoutesJson, EveryRecordOfTheTablesReadsBack) {
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    // Adds the seed to failure messages, so a failing record can be made again.
    SCOPED_TRACE(seed);
    testsupport::RandomRecord random(seed);
    testsupport::ExpectRoundTrip(random.make<Config>());
    testsupport::ExpectRoundTrip(random.make<SyncState>());
    Catalog c = random.make<Catalog>();
    for (auto& p : c.Packs) {
      // Odd seeds give the packs fixed valid rules and multiples of 3 a fixed exception: seed 3
      // sets both, 4 neither, 6 the exception alone.
      if (seed % 2) p.Rules = goodPack("x").Rules;
      if (seed % 3 == 0) p.VPNRules = goodCatalog().Packs[0].VPNRules;
    }
    testsupport::ExpectRoundTrip(c);
  }
}

TEST(SyncStateJson, LeavesOutEmptyOptionalMembers) {
  SyncState s;
  s.CheckedAt = 5;
  s.Version = 2;
  // Empty names, a false reconnected and an empty error are left out, while zero numbers and a
  // false busy are still written.
  EXPECT_EQ(ojson::Encode(ToJson(s)).value(),
            R"({"checkedAt":5,"updatedAt":0,"changed":0,"version":2,"busy":false})");
  s.Names = {"A"};
  s.Reconnected = true;
  s.Error = "Нет связи";
  s.Changed = 1;
  auto text = ojson::Encode(ToJson(s)).value();
  // The order is the record's own and not that of the assignments: changed was set last and is
  // written third.
  EXPECT_EQ(text, R"({"checkedAt":5,"updatedAt":0,"changed":1,"names":["A"],"reconnected":true,)"
                  R"("version":2,"busy":false,"error":"Нет связи"})");
  auto back = SyncStateFromJson(ojson::Decode(text).value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  // The number 1 is not taken for true.
  EXPECT_FALSE(SyncStateFromJson(ojson::Decode(R"({"busy":1})").value()).ok());
}

}  // namespace
}  // namespace tw::routes
