// Lays arbitrary bytes out again: it must never crash, and whatever it lays out must read back
// to the same value as the bytes themselves. A text that reads is written compactly first, and
// that text must always be laid out.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ojson/ojson.h"

namespace {

// The laid-out text reads back to the value of the text it came from.
void checkSameValue(std::string_view text, const tw::ojson::Value& value) {
  tw::Result<std::string> laidOut = tw::ojson::Reindent(text, "  ");
  if (!laidOut.ok()) return;
  tw::Result<tw::ojson::Value> again = tw::ojson::Decode(*laidOut);
  if (!again.ok() || !(*again == value)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tw::Result<tw::ojson::Value> v = tw::ojson::Decode(text);
  tw::Result<std::string> laidOut = tw::ojson::Reindent(text, "  ");
  if (!v.ok()) {
    if (laidOut.ok()) abort();  // nothing the reader refuses is laid out
    return 0;
  }
  if (laidOut.ok()) checkSameValue(text, *v);
  tw::Result<std::string> compact = tw::ojson::Encode(*v);
  if (!compact.ok() || !tw::ojson::Reindent(*compact, "\t").ok()) abort();
  checkSameValue(*compact, *v);
  return 0;
}
