// Decodes arbitrary bytes; whatever decodes must encode, in every layout, to a text that
// decodes to the same value again, and written a token at a time must give Encode's text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ojson/ojson.h"

namespace {

void checkRoundTrip(const tw::ojson::Value& v, const tw::ojson::EncodeOptions& opts) {
  tw::Result<std::string> text = tw::ojson::Encode(v, opts);
  if (!text.ok()) abort();  // a decoded value is always writable
  tw::Result<tw::ojson::Value> again = tw::ojson::Decode(*text);
  if (!again.ok() || !(*again == v)) abort();
}

void stream(tw::ojson::StreamText& out, const tw::ojson::Value& v) {
  using tw::ojson::Kind;
  switch (v.kind()) {
    case Kind::Bool:
      out.boolean(v.asBool());
      return;
    case Kind::String:
      out.text(v.asString());
      return;
    case Kind::Array:
      out.beginArray();
      for (const auto& item : v.asArray()) stream(out, item);
      out.endArray();
      return;
    case Kind::Object:
      out.beginObject();
      for (const auto& [name, member] : v.asObject()) {
        out.name(name);
        stream(out, member);
      }
      out.endObject();
      return;
    default:
      out.value(v);
  }
}

void checkStreamed(const tw::ojson::Value& v) {
  tw::ojson::StreamText out;
  stream(out, v);
  tw::Result<std::string> streamed = std::move(out).text();
  if (!streamed.ok() || *streamed != tw::ojson::Encode(v).value()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int64_t n = 0;
  (void)tw::ojson::parseWrappedInt32(text, &n);
  tw::Result<tw::ojson::Value> v = tw::ojson::Decode(text);
  if (!v.ok()) return 0;
  checkRoundTrip(*v, {});
  checkRoundTrip(*v, {"  ", false});
  checkRoundTrip(*v, {"\t", true});
  checkStreamed(*v);
  if (v->isObject()) {
    for (const auto& [name, member] : v->asObject()) {
      (void)tw::ojson::Stringify(member);
      (void)tw::ojson::WrappedInt32(v->asObject(), name, 0);
    }
  }
  return 0;
}
