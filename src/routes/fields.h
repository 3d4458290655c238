// Reading of stored records the way the program has always read them: unknown members are
// ignored, member names match without regard to letter case (an exact match first), absent or
// null members keep the value they had, and a member of the wrong type fails the read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "util/result.h"

namespace tw::routes {

class Fields {
 public:
  // The members of an object (sorted or ordered); nullopt for any other value.
  static std::optional<Fields> of(const ojson::Value& v);

  // The member, or nullptr when it is absent or null.
  const ojson::Value* find(std::string_view name) const;

  Status text(std::string_view name, std::string* out) const;
  Status flag(std::string_view name, bool* out) const;
  Status integer(std::string_view name, int64_t* out) const;
  Status texts(std::string_view name, std::vector<std::string>* out) const;
  Status textMap(std::string_view name, std::map<std::string, std::string>* out) const;

 private:
  explicit Fields(const ojson::Value& v) : v_(&v) {}
  const ojson::Value* v_;
};

// "поле «name»: what".
Error fieldError(std::string_view name, std::string_view what);
// A JSON number written as a base-10 integer that fits 64 bits.
bool integerOf(const ojson::Value& v, int64_t* out);

}  // namespace tw::routes
