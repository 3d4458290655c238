#include "util/hash.h"

#include <openssl/evp.h>

#include "util/text.h"

namespace tw {

uint32_t fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint64_t fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

template <size_t N>
std::string toHex(const std::array<uint8_t, N>& d) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view data) {
  return digest<32>(EVP_sha256(), data);
}
std::string sha256Hex(std::string_view data) {
  return toHex(sha256(data));
}
std::array<uint8_t, 16> md5(std::string_view data) {
  return digest<16>(EVP_md5(), data);
}
std::string md5Hex(std::string_view data) {
  return toHex(md5(data));
}

}  // namespace tw
