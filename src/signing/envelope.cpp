/*
 * Decodes the bytes as a JSON object and has ojson::ReadRecord fill an Envelope from the table
 * below; a decoding error goes back to the caller unchanged.
 */
#include "signing/envelope.h"

#include <array>

#include "ojson/ojson.h"

namespace tw::signing {

std::span<const EnvelopeField> EnvelopeFields() {
  static const auto kFields = std::to_array<EnvelopeField>({
      {"payload", &Envelope::payload},
      {"sig", &Envelope::sig},
  });
  return kFields;
}

Result<Envelope> ReadEnvelope(std::string_view bytes) {
  auto v = ojson::DecodeObject(bytes);
  if (!v.ok()) return v.error();
  return ojson::ReadRecord<Envelope>(ojson::Value(std::move(v).value()));
}

}  // namespace tw::signing
