// The manifest envelope: what is accepted and every way it is refused; release notes and dates.
#include <gtest/gtest.h>

#include "signing/signing_kit.h"
#include "support/random_record.h"
#include "update/fields.h"
#include "update/fixture.h"
#include "update/manifest.h"
#include "update/texts.h"
#include "util/base64.h"

namespace tw::update {
namespace {

// Opens signed manifests and compares the error text, with each test spoiling one thing: the
// payload, the signature, the key, the signing prefix or a required field. The fixture's channel
// signs with its private key and its feed carries what is needed to check that, so a test alters a
// copy of the good manifest and has it signed again before opening it. An empty string from the
// helper means the manifest opened. The tests without the fixture cover the JSON the maker writes,
// the clean-up of release notes and the date format.
class Manifests : public ::testing::Test {
 protected:
  TestChannel ch;
  Manifest good = ch.manifest("0.4.56", "exe bytes");

  std::string openError(const std::string& bytes) {
    auto r = OpenManifest(ch.feed(), bytes, true);
    return r.ok() ? "" : r.error().text();
  }
  // Signs any text with the channel's own key and manifest prefix, so the signature holds and a
  // refusal must come from the payload itself.
  std::string signedPayload(const std::string& payload) {
    return signing::Envelope(payload, ch.edition.ManifestPrefix, ch.key.privateKey).value();
  }
};

TEST_F(Manifests, ASignedManifestOpens) {
  good.Forced = true;
  good.History = {{"0.4.55", "01.03.2025", "- прошлое"}};
  auto r = OpenManifest(ch.feed(), ch.latest(good), true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, good);
}

TEST_F(Manifests, SignatureFailuresAreRefused) {
  const std::string payload = ojson::Encode(ToJson(good)).value();
  const std::string sig =
      *base64::decode(ojson::String(ojson::DecodeObject(ch.latest(good)).value(), "sig"));
  const std::string bad = texts::kManifestSignature;
  TestChannel other;
  EXPECT_EQ(openError(other.latest(good)), bad);  // another key
  std::string changed = payload;
  // Offset 5 is the last digit of "0.4.56", so the payload now says 0.4.57. It is still
  // well-formed JSON of the same length, and only the signature can give it away.
  changed[changed.find("0.4.56") + 5] = '7';
  EXPECT_EQ(openError(signing::EnvelopeOf(base64::encode(changed), base64::encode(sig))), bad);
  EXPECT_EQ(openError(signing::EnvelopeOf(base64::encode(payload), " " + base64::encode(sig))),
            bad);  // not trimmed, unlike a file signature
  // One byte short here and one byte long below: a wrong length gets the same text as a wrong
  // signature, not an error of its own.
  EXPECT_EQ(openError(signing::EnvelopeOf(base64::encode(payload), base64::encode(sig.substr(1)))),
            bad);
  EXPECT_EQ(openError(signing::EnvelopeOf(base64::encode(payload), base64::encode(sig + "x"))),
            bad);
  // A file's text signs the same bytes under another prefix: never a manifest signature.
  auto asFile = signing::Envelope(payload, ch.edition.UpdatePrefix, ch.key.privateKey).value();
  EXPECT_EQ(openError(asFile), bad);
  TestChannel dev;
  // With the key shared, the editions' manifest prefixes are what tells the two signatures apart.
  dev.key = ch.key;
  dev.edition = brand::Dev();
  EXPECT_EQ(openError(dev.latest(good)), bad);  // the dev edition's manifest
  // The envelope refused above for its foreign key opens once the last argument is false, so that
  // argument is what turns the signature check on.
  EXPECT_TRUE(OpenManifest(ch.feed(), other.latest(good), false).ok());
}

TEST_F(Manifests, UnreadableAndIncompleteManifests) {
  // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
  // detail after the colon is left open.
  EXPECT_EQ(openError("[1]").rfind(std::string(texts::kManifestUnreadable) + ": ", 0), 0u);
  EXPECT_EQ(openError(R"({"payload":1,"sig":""})").rfind(texts::kManifestUnreadable, 0), 0u);
  // The member is a string, as the envelope requires, but not base64, which has a text separate
  // from that for bad JSON.
  EXPECT_EQ(openError(R"({"payload":"***","sig":""})"), texts::kManifestDamaged);
  EXPECT_EQ(openError(signedPayload("not json")).rfind(texts::kManifestUnreadable, 0), 0u);
  // The number 1.5 is valid JSON, yet a size must be whole: it is refused, not cut to 1.
  EXPECT_EQ(openError(signedPayload(R"({"version":"0.4.56","size":1.5})"))
                .rfind(texts::kManifestUnreadable, 0),
            0u);
  // A valid signature does not excuse the path: parent steps at the start or in the middle, a full
  // URL and an empty name are all refused.
  for (std::string exe : {"../Tarnwick", "v1/../../x", "https://evil.example/x", ""}) {
    Manifest m = good;
    m.Exe = exe;
    EXPECT_EQ(openError(ch.latest(m)), texts::kManifestIncomplete) << exe;
  }
  Manifest noVersion = good;
  noVersion.Version.clear();
  EXPECT_EQ(openError(ch.latest(noVersion)), texts::kManifestIncomplete);
  Manifest noSig = good;
  noSig.Sig.clear();
  EXPECT_EQ(openError(ch.latest(noSig)), texts::kManifestIncomplete);
}

// The manifest as the maker writes it: "forced" and "history" only where they say something.
TEST(ManifestJson, TheMakersMembersInTheirOrder) {
  // Forced is false and History is empty, so neither member may appear in the first text; both
  // appear once they are set below.
  Manifest m{"0.4.56", false, "2025-03-07", "- x", 10, "win/Tarnwick", "s.exe", "c2ln", {}};
  EXPECT_EQ(ojson::Encode(ToJson(m)).value(),
            R"({"version":"0.4.56","date":"2025-03-07","notes":"- x","size":10,)"
            R"("exe":"win/Tarnwick","setup":"s.exe","sig":"c2ln"})");
  m.Forced = true;
  m.History = {{"0.4.55", "2025-03-01", "- y"}};
  EXPECT_EQ(ojson::Encode(ToJson(m)).value(),
            R"({"version":"0.4.56","forced":true,"date":"2025-03-07","notes":"- x","size":10,)"
            R"("exe":"win/Tarnwick","setup":"s.exe","sig":"c2ln",)"
            R"("history":[{"version":"0.4.55","date":"2025-03-01","notes":"- y"}]})");
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    // Names the seed in a failure message, so that the failing record can be made again.
    SCOPED_TRACE(seed);
    testsupport::ExpectRoundTrip(testsupport::RandomRecord(seed).make<Manifest>());
  }
}

TEST_F(Manifests, AKeyThatIsNotThirtyTwoBytesRefusesEveryManifest) {
  // The text is good base64 and only the decoded length is wrong, 33 bytes where 32 are needed.
  // The error names the key, not the signature.
  ch.settings.PublicKey = base64::encode(std::string(33, 'k'));
  EXPECT_EQ(openError(ch.latest(good)), texts::kNoKey);
}

TEST(ReleaseNotes, CleanChangelogGivesBulletLines) {
  std::string notes =
      "## Изменения\n"
      "- Release 0.4.55:  быстрее **подключение**\n"
      "* меньше памяти\n";
  // The "Изменения" heading and the "Release 0.4.55:" lead-in vanish, bold marks go, both list
  // signs become "•", and no line break is left at the end.
  EXPECT_EQ(CleanChangelog(notes), "• быстрее подключение\n• меньше памяти");
  // Another heading keeps its words and loses only its marks, and a plain line gets no bullet.
  EXPECT_EQ(CleanChangelog("  ### Заголовок\ntext"), "Заголовок\ntext");
  EXPECT_EQ(CleanChangelog(""), "");
}

TEST(ReleaseNotes, FormatDate) {
  EXPECT_EQ(formatDate("2025-03-07T10:11:12Z"), "07.03.2025");
  EXPECT_EQ(formatDate("2025-03-07"), "07.03.2025");
  EXPECT_EQ(formatDate("2025-03"), "");
  EXPECT_EQ(formatDate(""), "");
  // A time after "T" is cut off, but a further "-01" makes the whole date invalid.
  EXPECT_EQ(formatDate("2025-03-07-01"), "");
}

}  // namespace
}  // namespace tw::update
