/*
 * Checks the signing helpers against a published vector, against the program's own verifyEd25519
 * and against each other. Fixed keys serve the vector, and fresh pairs serve the rest.
 */
#include <gtest/gtest.h>

#include "signing/ed25519.h"
#include "signing/signing_kit.h"
#include "util/base64.h"

namespace tw::signing {
namespace {

// Reads two digits per byte, so "4ccd" gives two bytes; an odd last digit is left out.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032, section 7.1, test 2: one message byte.
const std::string kSeed = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const std::string kPublic =
    unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string kSignature = unhex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

// Ed25519 signatures are deterministic, so the result can be compared byte for byte as well as
// verified.
TEST(SigningKit, MatchesTheStandardVector) {
  auto pair = FromPrivateKey(kSeed);
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  EXPECT_EQ(pair->publicKey, kPublic);
  auto sig = Sign("\x72", "", kSeed);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(*sig, kSignature);
  EXPECT_TRUE(verifyEd25519(kPublic, "\x72", kSignature));
}

TEST(SigningKit, KeyPairsAreFreshAndRoundTripThroughKeyText) {
  KeyPair a = NewKeyPair();
  KeyPair b = NewKeyPair();
  EXPECT_NE(a.privateKey, b.privateKey);
  EXPECT_EQ(a.publicKey.size(), 32u);
  // 32 bytes fill eleven groups of three, the last one padded, and each group takes four
  // characters: 44.
  EXPECT_EQ(a.publicKeyBase64().size(), 44u);
  auto again = FromKeyText("  " + a.privateKeyBase64() + "\n");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->publicKey, a.publicKey);
  // One input fails at the Base64 step, the other at the length check.
  EXPECT_FALSE(FromKeyText("not base64!").ok());
  EXPECT_FALSE(FromPrivateKey("short").ok());
}

// The signature is verified over prefix and data joined by hand. Changing the prefix, one letter
// of the data or the key must each break it, as must cutting it to 63 bytes.
TEST(SigningKit, SignatureCoversPrefixAndData) {
  KeyPair key = NewKeyPair();
  KeyPair other = NewKeyPair();
  auto sig = Sign("payload", "kind-a\n", key.privateKey);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(verifyEd25519(key.publicKey, "kind-a\npayload", *sig));
  EXPECT_FALSE(verifyEd25519(key.publicKey, "kind-b\npayload", *sig));
  EXPECT_FALSE(verifyEd25519(key.publicKey, "kind-a\npayloaD", *sig));
  EXPECT_FALSE(verifyEd25519(other.publicKey, "kind-a\npayload", *sig));
  EXPECT_FALSE(verifyEd25519(key.publicKey, "kind-a\npayload", sig->substr(0, 63)));
}

TEST(SigningKit, EnvelopeCarriesPayloadAndSignatureInBase64) {
  KeyPair key = NewKeyPair();
  auto env = Envelope("{\"a\":1}", "p\n", key.privateKey);
  ASSERT_TRUE(env.ok());
  // Signing again gives the same bytes, so the envelope can be compared as whole text, which also
  // fixes its key order and lack of spaces.
  auto sig = Sign("{\"a\":1}", "p\n", key.privateKey);
  EXPECT_EQ(*env, "{\"payload\":\"" + base64::encode("{\"a\":1}") + "\",\"sig\":\"" +
                      base64::encode(*sig) + "\"}");
}

}  // namespace
}  // namespace tw::signing
