// Small builders shared by the routing tests.
#pragma once

#include <initializer_list>

#include "ojson/ojson.h"

namespace tw::routes::testing {

// A JSON list of texts, as conditions hold them.
inline ojson::Array texts(std::initializer_list<const char*> items) {
  ojson::Array a;
  for (const char* s : items) a.emplace_back(s);
  return a;
}

}  // namespace tw::routes::testing
