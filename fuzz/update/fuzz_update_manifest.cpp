// The manifest envelope "latest.json" as a mirror may serve it, and manifest payloads signed with
// a key made at start: nothing may crash, and an accepted manifest is complete, names a path
// inside the mirror and opens again after it is written back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signing/release_kit.h"
#include "signing/signing_kit.h"
#include "update/manifest.h"

using namespace tw::update;

namespace {

void checkAccepted(const Manifest& m, const Feed& feed, std::string_view key) {
  if (m.Version.empty() || m.Exe.empty() || m.Sig.empty()) std::abort();
  if (m.Exe.find("..") != std::string::npos || m.Exe.find("://") != std::string::npos) std::abort();
  auto again = OpenManifest(feed, tw::signing::LatestJson(m, feed.edition, key).value(), true);
  if (!again.ok() || !(*again == m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tw::signing::KeyPair key = tw::signing::NewKeyPair();
  static const Feed feed = MakeFeed(
      Settings{"0.4.55", "", "", "https://m.invalid", key.publicKeyBase64()}, tw::brand::Release());
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (OpenManifest(feed, bytes, true).ok()) std::abort();  // nobody else holds the key
  if (auto unverified = OpenManifest(feed, bytes, false); unverified.ok())
    (void)CleanChangelog(unverified->Notes);
  auto envelope = tw::signing::Envelope(bytes, feed.edition.ManifestPrefix, key.privateKey).value();
  if (auto m = OpenManifest(feed, envelope, true); m.ok()) checkAccepted(*m, feed, key.privateKey);
  (void)CleanChangelog(bytes);
  (void)formatDate(bytes);
  return 0;
}
