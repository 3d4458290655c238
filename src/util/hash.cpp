/*
 * Hashes texts two ways: FNV-1a computed here byte by byte, SHA-256 and MD5 through OpenSSL. The
 * hex forms encode the same digests. The hasher class keeps its algorithm and context between
 * calls and turns to the one-shot function when either is null or a step fails.
 */
#include "util/hash.h"

#include <openssl/evp.h>

#include "util/text.h"

namespace tw {

uint32_t fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  // Unsigned, so high bytes do not sign-extend: 0xFF mixes in as 255, not as 0xFFFFFFFF.
  for (unsigned char c : data) {
    h ^= c;
    // The product wraps modulo 2^32, which unsigned arithmetic defines and FNV-1a relies on.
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

// N must be no less than the digest size of md (32 for SHA-256, 16 for MD5): EVP_Digest is not
// told how much room out has.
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

void Sha256Hasher::FreeMd::operator()(evp_md_st* md) const {
  EVP_MD_free(md);
}
void Sha256Hasher::FreeCtx::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256Hasher::Sha256Hasher()
    : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}

std::array<uint8_t, 32> Sha256Hasher::digest(std::string_view data) {
  std::array<uint8_t, 32> d{};  // SHA-256 writes exactly this much
  unsigned int size = 0;
  // Init starts the context afresh on each call, so nothing carries over from the previous text,
  // even if that one failed midway.
  bool done = md_ && ctx_ && EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) &&
              EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) &&
              EVP_DigestFinal_ex(ctx_.get(), d.data(), &size);
  if (!done) return sha256(data);  // the library's own path, should the fetch have failed
  return d;
}

}  // namespace tw
