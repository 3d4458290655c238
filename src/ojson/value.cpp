#include "ojson/value.h"

namespace tw::ojson {

Value& Value::operator=(const Value& other) {
  // Through a copy, so that a value given from inside this one is read whole.
  if (this != &other) *this = Value(other);
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.b_ == b.b_;
    case Kind::Number:
      return a.n_ == b.n_;
    case Kind::String:
      return a.s_ == b.s_;
    case Kind::Array:
      return a.a_ == b.a_;
    case Kind::Object:
      return a.o_ == b.o_;
    case Kind::Ordered:
      return a.ord_ == b.ord_;
    case Kind::Encoded:
      return a.enc_ == b.enc_;
  }
  return false;
}
}  // namespace tw::ojson
