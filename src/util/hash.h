// Hashes: FNV-1a (32 and 64 bit), and SHA-256 and MD5 through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

uint32_t fnv1a32(std::string_view data);
uint64_t fnv1a64(std::string_view data);

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::array<uint8_t, 16> md5(std::string_view data);
std::string md5Hex(std::string_view data);

}  // namespace tw
