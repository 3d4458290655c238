/*
 * Turns a build, a Guard setup program or a manifest into the signed text to publish. For the two
 * programs the bytes are hashed, the hash is put into a message with the edition's prefix and the
 * version, and that message is signed. The manifest is encoded as JSON and wrapped in an envelope.
 */
#include "signing/release_kit.h"

#include "signing/signing_kit.h"
#include "update/signatures.h"
#include "util/base64.h"
#include "util/hash.h"

namespace tw::signing {

namespace {

// The prefix is already an input of the message text, so Sign gets an empty one.
Result<std::string> signText(const std::string& text, std::string_view privateKey) {
  auto sig = Sign(text, "", privateKey);
  if (!sig.ok()) return sig.error();
  return base64::encode(*sig);
}

}  // namespace

Result<std::string> SignBuild(std::string_view bytes, std::string_view version,
                              const brand::Passport& edition, std::string_view privateKey) {
  return signText(update::SignedMessage(edition.UpdatePrefix, version, sha256(bytes)), privateKey);
}

Result<std::string> SignGuardSetup(std::string_view bytes, std::string_view version,
                                   const brand::Passport& edition, std::string_view privateKey) {
  return signText(update::GuardSetupMessage(edition.UpdatePrefix, version, sha256(bytes)),
                  privateKey);
}

Result<std::string> LatestJson(const update::Manifest& manifest, const brand::Passport& edition,
                               std::string_view privateKey) {
  // Encoded once, so that the signed bytes are the very ones the envelope carries.
  auto payload = ojson::Encode(update::ToJson(manifest));
  if (!payload.ok()) return payload.error();
  return Envelope(*payload, edition.ManifestPrefix, privateKey);
}

}  // namespace tw::signing
