// Secure random values from the operating system's generator.
#pragma once

#include <cstdint>
#include <string>

namespace tw {

std::string randomBytes(size_t n);
uint64_t randomUint64();
// Uniform in [0, bound); bound must be above 0.
uint64_t randomBelow(uint64_t bound);
// Random UUID version 4 in lower-case 8-4-4-4-12 form.
std::string uuidV4();

}  // namespace tw
