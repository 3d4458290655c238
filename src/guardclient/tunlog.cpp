#include "guardclient/tunlog.h"

#include <re2/re2.h>

#include "guardsvc/logcipher.h"
#include "util/base64.h"
#include "util/random.h"

namespace tw::guardclient {

namespace {

// The core's lines are bytes, not necessarily UTF-8: the pattern works on bytes.
RE2::Options bytePatterns() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// A sealed destination in a kept line.
const RE2& sealedPattern() {
  static const RE2 re(R"(for \[(enc:[A-Za-z0-9+/]+)\])", bytePatterns());
  return re;
}

}  // namespace

NewKey NewLogKey() {
  std::string key = randomBytes(guardsvc::kLogKeySize);
  std::string text = base64::encode(key);
  return {std::move(key), std::move(text)};
}

std::vector<std::string> OpenLines(std::string_view key, std::vector<std::string> lines) {
  const auto cipher = guardsvc::LogCipher::Make(key);
  for (std::string& line : lines) {
    re2::StringPiece sealed;
    if (!RE2::PartialMatch(line, sealedPattern(), &sealed)) continue;
    const size_t at = size_t(sealed.data() - line.data());
    line.replace(at, sealed.size(), guardsvc::OpenDest(cipher.get(), sealed));
  }
  return lines;
}

}  // namespace tw::guardclient
