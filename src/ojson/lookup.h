// Looking members up in a tree and reading their values.
//   Find, FindFold           the member under a name, exactly or without regard to letter case
//   EraseFold                removes the members under a name without regard to letter case
//   FoldName, EqualFold      the one letter-case folding of member names
//   Has, ObjectOf, ArrayOf, ObjectAt   members and elements of a kind
//   String, StringOr, StringAt, Stringify   values as text
//   WrappedInt32, parseWrappedInt32   integers by the share-link rule, wrapped to 32 bits
//   Int64                    integers of 64 bits
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ojson/value.h"

namespace tw::ojson {

// The member under the name, or nullptr.
const Value* Find(const Object& o, std::string_view name);
// The member under the exact name, else one whose name is equal without regard to letter case
// (Unicode simple folding); nullptr when there is none. Stored records are read this way.
const Value* FindFold(const Object& o, std::string_view name);
Value* FindFold(Object& o, std::string_view name);
// Removes every member whose name is equal to the name without regard to letter case; gives how
// many.
size_t EraseFold(Object& o, std::string_view name);
// The name in Unicode simple case folding, per code point: two names fold alike exactly when a
// reader that ignores letter case takes one for the other ("ſ" is "s", the Kelvin sign "k").
std::string FoldName(std::string_view name);
// The same into out, whose room is used again.
void FoldName(std::string_view name, std::string& out);
bool EqualFold(std::string_view a, std::string_view b);

bool Has(const Object& o, std::string_view name);
const Object* ObjectOf(const Object& o, std::string_view name);  // named apart from the Object type
const Array& ArrayOf(const Object& o, std::string_view name);    // empty when absent
const Object* ObjectAt(const Array& a, size_t index);
std::string String(const Object& o, std::string_view name);
std::string StringOr(const Object& o, std::string_view name, std::string_view def);
std::string StringAt(const Array& a, size_t index);
std::string Stringify(const Value& v);
// The share-link rule for a text or number member, def when it does not read: see
// parseWrappedInt32.
int64_t WrappedInt32(const Object& o, std::string_view name, int64_t def);
// The share-link rule: a base-10 integer that fits 64 bits gives its low 32 bits as signed;
// otherwise a float text is clamped to the 32-bit range and cut toward zero; anything else
// fails.
bool parseWrappedInt32(std::string_view text, int64_t* out);
// A text or number member written as a base-10 integer that fits 64 bits (a byte count, a
// time); def for anything else.
int64_t Int64(const Object& o, std::string_view name, int64_t def);

}  // namespace tw::ojson
