// Catalogue payloads, signed with a key made at start: nothing may crash, and an accepted
// catalogue validates, adopts and prints.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "routes/catalog.h"
#include "routes/routes.h"
#include "signing/signing_kit.h"

using namespace tw::routes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tw::signing::KeyPair key = tw::signing::NewKeyPair();
  static const VerifyKey verify{key.publicKeyBase64(), std::string(CatalogPrefix())};
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  (void)OpenCatalog(payload, verify);  // the bytes as an envelope
  auto envelope = tw::signing::Envelope(payload, CatalogPrefix(), key.privateKey);
  auto catalog = OpenCatalog(*envelope, verify);
  if (!catalog.ok()) return 0;
  if (!catalog->Validate().ok()) std::abort();
  ActivePacks active;
  auto changed = active.use(*catalog);
  if (changed.size() != catalog->Packs.size()) std::abort();  // every pack is new here
  if (!active.use(*catalog).empty()) std::abort();
  Config all;
  for (const auto& p : catalog->Packs) all.Packs.push_back(p.ID);
  (void)all.Signature(*active.current());
  return 0;
}
