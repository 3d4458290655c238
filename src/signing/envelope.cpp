#include "signing/envelope.h"

#include "ojson/ojson.h"

namespace tw::signing {

Result<Envelope> ReadEnvelope(std::string_view bytes) {
  auto v = ojson::DecodeObject(bytes);
  if (!v.ok()) return v.error();
  Envelope e;
  ojson::Fields in(*v);
  in.read("payload", e.payload);
  in.read("sig", e.sig);
  TW_TRY(in.status());
  return e;
}

}  // namespace tw::signing
