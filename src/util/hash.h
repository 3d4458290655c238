// Hashes: FNV-1a (32 and 64 bit), and SHA-256 and MD5 through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_st;
struct evp_md_ctx_st;

namespace tw {

uint32_t fnv1a32(std::string_view data);
uint64_t fnv1a64(std::string_view data);

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::array<uint8_t, 16> md5(std::string_view data);
std::string md5Hex(std::string_view data);

// SHA-256 for many short texts in a row: the algorithm is fetched once and the digest context
// reused, which for a short text costs more than the hash itself. Not for use by two threads.
class Sha256Hasher {
 public:
  Sha256Hasher();
  std::array<uint8_t, 32> digest(std::string_view data);

 private:
  struct FreeMd {
    void operator()(evp_md_st* md) const;
  };
  struct FreeCtx {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_st, FreeMd> md_;
  std::unique_ptr<evp_md_ctx_st, FreeCtx> ctx_;
};

}  // namespace tw
