// Signatures of files and Guard setup programs: the exact texts signed, and every way a file is
// refused.
#include <gtest/gtest.h>

#include "routes/catalog.h"
#include "support/support.h"
#include "update/fixture.h"
#include "update/signatures.h"
#include "update/texts.h"
#include "util/base64.h"
#include "util/hash.h"

namespace tw::update {
namespace {

// Checks signatures over a file's SHA-256 digest and the feed settings they depend on. A test
// signs some bytes through the channel, then verifies the file on disk against that signature with
// the key in the channel's feed; the signed text ties together the edition's prefix, the version
// and the digest, so a change to any of them must fail. The later tests cover when updates are
// enabled, how the mirror list is read, and that signing prefixes cannot be confused. The literal
// is split because "\x7fE" would be read as one longer hex escape.
const std::string kExe =
    "\x7f"
    "ELF program bytes";

class FileSignatures : public ::testing::Test {
 protected:
  TestChannel ch;
  testsupport::TempDir dir;
  std::string path = dir.file("exe");
  void SetUp() override { dir.write("exe", kExe); }
  // Checks the file at path, not the bytes in memory, and gives an empty string when the signature
  // holds.
  std::string verify(const std::string& sig, const std::string& version = "0.4.56") {
    Status st = Verify(ch.feed(), path, version, sig);
    return st.ok() ? "" : st.error().text();
  }
};

TEST_F(FileSignatures, TheSignedTextIsPrefixVersionAndHexDigest) {
  // The function takes the raw digest and writes it as hex itself. The prefix brings its own line
  // break, so the text is three lines, each ended by one.
  EXPECT_EQ(SignedMessage(ch.edition.UpdatePrefix, "0.4.56", sha256(kExe)),
            "tarnwick-update-v1\n0.4.56\n" + sha256Hex(kExe) + "\n");
  std::string file = SignedMessage(ch.edition.UpdatePrefix, "0.4.56", sha256(kExe));
  std::string setup = GuardSetupMessage(ch.edition.UpdatePrefix, "0.4.56", sha256(kExe));
  // The 24 extra bytes are the setup line with its line break, put before the ordinary text. A
  // signature for one kind therefore never fits the other.
  ASSERT_EQ(setup.size(), file.size() + 24);
  EXPECT_EQ(setup.substr(24), file);
  EXPECT_EQ(setup.substr(0, 24), GuardSetupLine());
}

TEST_F(FileSignatures, AGoodSignatureVerifiesAlsoWithALineBreak) {
  EXPECT_EQ(verify(ch.signBuild(kExe, "0.4.56")), "");
  EXPECT_EQ(verify(ch.signBuild(kExe, "0.4.56") + "\r\n"), "");
  // Takes a digest already computed, for a caller that hashed the bytes itself.
  EXPECT_TRUE(VerifySum(ch.feed(), sha256(kExe), "0.4.56", ch.signBuild(kExe, "0.4.56")).ok());
}

TEST_F(FileSignatures, TamperedFilesAndSignaturesAreRefused) {
  const std::string good = ch.signBuild(kExe, "0.4.56");
  const std::string raw = *base64::decode(good);
  TestChannel other;
  std::string changed = kExe;
  // Turns the "F" of "ELF" into "G": one bit differs and the size stays the same.
  changed[3] ^= 1;
  const std::string mismatch = texts::kSignatureMismatch;
  EXPECT_EQ(verify(ch.signBuild(changed, "0.4.56")), mismatch);             // another file
  EXPECT_EQ(verify(good, "0.4.57"), mismatch);                              // another version
  EXPECT_EQ(verify(other.signBuild(kExe, "0.4.56")), mismatch);             // another key
  EXPECT_EQ(verify(ch.signGuardSetup(kExe, "0.4.56")), mismatch);           // a setup signature
  // Wrong lengths still decode as base64, so they count as a mismatch; only text that cannot be
  // decoded is called damaged.
  EXPECT_EQ(verify(base64::encode(raw.substr(0, 63))), mismatch);           // truncated
  EXPECT_EQ(verify(base64::encode(raw + std::string(1, '\0'))), mismatch);  // padded
  TestChannel dev;
  dev.edition = brand::Dev();
  dev.key = ch.key;
  EXPECT_EQ(verify(dev.signBuild(kExe, "0.4.56")), mismatch);  // the other edition's text
  EXPECT_EQ(verify("not base64!"),
            std::string(texts::kSignatureDamaged) + ": " + texts::kNotBase64);
}

TEST_F(FileSignatures, GuardSetupSignaturesVerifyOnlyAsSuch) {
  EXPECT_TRUE(VerifyGuardSetup(ch.feed(), path, "0.4.56", ch.signGuardSetup(kExe, "0.4.56")).ok());
  // The reverse of the setup case above: a good signature of the same bytes and version, but made
  // for an ordinary build.
  Status st = VerifyGuardSetup(ch.feed(), path, "0.4.56", ch.signBuild(kExe, "0.4.56"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), texts::kSignatureMismatch);
}

TEST_F(FileSignatures, KeysOfTheBuild) {
  ch.settings.Mirrors = "https://m.example";
  ch.settings.PublicKey = base64::encode(std::string(31, 'k'));
  // Enabled asks only whether a key is given, not whether it is usable. A key of 31 bytes passes
  // here and is refused when a signature is verified.
  EXPECT_TRUE(Enabled(ch.feed()));
  EXPECT_EQ(verify(ch.signBuild(kExe, "0.4.56")), texts::kNoKey);
  ch.settings.PublicKey = "not a key";
  EXPECT_EQ(verify(ch.signBuild(kExe, "0.4.56")), texts::kNoKey);
}

TEST_F(FileSignatures, AnUnreadableFileGivesItsOwnError) {
  Status st = Verify(ch.feed(), dir.file("missing"), "0.4.56", ch.signBuild(kExe, "0.4.56"));
  ASSERT_FALSE(st.ok());
  // The read error comes through unchanged, so a caller can tell a missing file from a bad
  // signature.
  EXPECT_TRUE(isNotFound(st.error())) << st.error().text();
}

TEST(UpdateFeed, EnabledNeedsASourceAndAKey) {
  TestChannel ch;
  EXPECT_FALSE(Enabled(ch.feed()));  // neither mirrors nor API
  // Only separators and spaces: the setting is not empty, but it names no mirror.
  ch.settings.Mirrors = " , ";
  EXPECT_FALSE(Enabled(ch.feed()));
  ch.settings.Mirrors = "https://m.example";
  EXPECT_TRUE(Enabled(ch.feed()));
  ch.settings.PublicKey.clear();
  EXPECT_FALSE(Enabled(ch.feed()));
  // No mirrors this time: the API address alone is source enough for the release edition.
  ch.settings = {"0.4.55", "https://git.example/api/v1/repos/o/r", "", "", "k"};
  EXPECT_TRUE(Enabled(ch.feed()));
  ch.edition = brand::Dev();  // the dev edition has no API fallback
  EXPECT_FALSE(Enabled(ch.feed()));
  // The address is emptied in the feed itself, so code working from a dev feed has none to fall
  // back on.
  EXPECT_TRUE(ch.feed().build.APIBase.empty());
}

TEST(UpdateFeed, MirrorListAndHosts) {
  TestChannel ch;
  // Covers spaces around entries, empty entries, and one or more slashes at the end.
  ch.settings.Mirrors = " https://a.example/u/ ,,https://b.example:8443//, ";
  EXPECT_EQ(Mirrors(ch.feed()),
            (std::vector<std::string>{"https://a.example/u", "https://b.example:8443"}));
  // The folder is added after the end slashes are cut, so "8443//" becomes "8443/dev" with a
  // single slash.
  ch.edition = brand::Dev();
  EXPECT_EQ(Mirrors(ch.feed()),
            (std::vector<std::string>{"https://a.example/u/dev", "https://b.example:8443/dev"}));
}

TEST(UpdateFeed, EverySigningLineIsDistinct) {
  const brand::Passport& r = brand::Release();
  const brand::Passport& d = brand::Dev();
  std::vector<std::string> lines{r.UpdatePrefix,
                                 r.ManifestPrefix,
                                 d.UpdatePrefix,
                                 d.ManifestPrefix,
                                 std::string(GuardSetupLine()),
                                 std::string(routes::CatalogPrefix())};
  // Sizes count the line break: "tarnwick-update-v1" is 18 characters, so 19. The catalog prefix
  // is 19 long too, so size alone does not separate them.
  std::vector<size_t> sizes{19, 21, 23, 25, 24, 19};
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].size(), sizes[i]) << lines[i];
    // The first line break found is also the last character, so each prefix is exactly one line
    // and cannot run into the version after it.
    EXPECT_EQ(lines[i].find('\n'), lines[i].size() - 1) << lines[i];
    for (size_t j = 0; j < i; j++) EXPECT_NE(lines[i], lines[j]);
  }
}

}  // namespace
}  // namespace tw::update
