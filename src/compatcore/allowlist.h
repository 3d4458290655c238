// The walker behind the launcher's check: an object v2ray reads is compared with the list of
// members v2ray 4.34 knows there. v2ray (Go's JSON reading) matches member names without regard
// to letter case and skips what it does not know, so a member it would skip is refused unless
// its value asks for nothing (null, "", false, 0, [] or {}).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "util/result.h"

namespace tw::compatcore {

// Where a member sits, for messages: the inbound or outbound (or the configuration) and the
// path of member names inside it.
struct Where {
  std::string owner;
  std::string path;  // "" or ending in "."

  Where in(std::string_view name) const { return {owner, path + std::string(name) + "."}; }
  Where at(std::string_view name, size_t index) const {
    return {owner, path + std::string(name) + "[" + std::to_string(index) + "]."};
  }
  std::string name(std::string_view member) const { return path + std::string(member); }
};

Error refuse(std::string why);

// null, "", false, a number equal to zero, [] or {}: a member that asks for nothing.
bool isEmpty(const ojson::Value& v);

// The member of the object whose name folds to the name given, taken out of it.
std::optional<ojson::Value> takeFolded(ojson::Object& o, std::string_view name);

// Every member of the object whose name matches the one given in ASCII letter case, taken out.
void eraseFolded(ojson::Object& o, std::string_view name);

// Refuses any object of the JSON text, at any depth, with two members whose names fold alike
// (the same name twice included). v2ray merges such members into one, taking fields from both,
// while the tree that is checked keeps only one of them. Twins that are the same text, a string,
// number or literal, pass: whichever v2ray takes, it takes what was checked. The text must
// decode.
Status refuseRepeatedNames(std::string_view text);

struct Shape;

enum class Take {
  Value,    // passed on as it is (v2ray checks its type)
  Object,   // an object of the shape
  Objects,  // a list whose objects are of the shape
  Map,      // an object whose member values are objects of the shape
  Ignored,  // not read by v2ray, and losing it costs no protection: passed on as it is
  Dropped,  // not read by v2ray, and losing it costs no protection: removed
};

struct Member {
  std::string_view name;  // as v2ray spells it
  Take take = Take::Value;
  const Shape* shape = nullptr;
};

// Runs after the known members got v2ray's spelling and before unknown members are refused:
// checks of values, and the few rewrites that are known to be safe.
using Hook = Status (*)(ojson::Object&, const Where&);

struct Shape {
  std::vector<Member> members;
  Hook hook = nullptr;
};

// The member of the object whose name folds to the name given, or nullptr.
ojson::Value* findFolded(ojson::Object& o, std::string_view name);

// v2ray 4.34 maps a host name of "dns"."hosts" to one address and panics on a list: a list
// becomes its first address, an empty one goes.
void OneAddressPerHost(ojson::Object& dns);

// Gives known members v2ray's spelling, runs the hook, refuses unknown members that ask for
// something (and drops those that ask for nothing), then checks the members of known shapes.
Status checkObject(ojson::Object& o, const Shape& shape, const Where& where);

}  // namespace tw::compatcore
