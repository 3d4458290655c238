// Decodes arbitrary bytes as a Guard service request line, as every peer's line is decoded: a
// request that decodes must write back to a line that decodes to the same request, and a line
// holding a request also decodes with white space around it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "guardsvc/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = tw::guardsvc::DecodeRequest(line);
  (void)tw::guardsvc::DecodeResponse(line);
  if (!r) return 0;
  const std::string text = tw::guardsvc::EncodeRequest(*r);
  auto again = tw::guardsvc::DecodeRequest(text);
  if (!again || tw::guardsvc::EncodeRequest(*again) != text) abort();
  if (!tw::guardsvc::DecodeRequest(" " + std::string(line) + "\r\n")) abort();
  return 0;
}
