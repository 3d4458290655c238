#include "util/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "util/text.h"
#include "util/texts.h"

namespace tw {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a working generator nothing the program makes (tokens, ids) is safe to use.
    std::fputs(util::texts::kNoRandom, stderr);
    std::abort();
  }
  return out;
}

uint64_t randomUint64() {
  std::string b = randomBytes(8);
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

uint64_t randomBelow(uint64_t bound) {
  // Rejection keeps the result uniform for bounds that do not divide 2^64.
  uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  while (true) {
    uint64_t v = randomUint64();
    if (v < limit) return v % bound;
  }
}

std::string uuidV4() {
  std::string b = randomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace tw
