// The signed envelope the maker publishes: {"payload": Base64 of the document, "sig": Base64 of
// the Ed25519 signature over a prefix line and the document}. Reading it checks nothing; the
// caller decodes and verifies with its own key and prefix.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ojson/table.h"
#include "util/result.h"

namespace tw::signing {

struct Envelope {
  std::string payload;  // Base64, as written
  std::string sig;      // Base64, as written
  bool operator==(const Envelope&) const = default;
};
// Its members in the order the maker writes them.
using EnvelopeField = ojson::Field<Envelope, std::string>;
std::span<const EnvelopeField> EnvelopeFields();

// The two members of a JSON object; a member of another kind fails the read.
Result<Envelope> ReadEnvelope(std::string_view bytes);

}  // namespace tw::signing

namespace tw::ojson {

template <>
struct Table<signing::Envelope> {
  static std::span<const signing::EnvelopeField> fields() { return signing::EnvelopeFields(); }
};

}  // namespace tw::ojson
