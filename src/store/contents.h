// What "state.json" holds, read two ways: straight from the text into the records (fast, for the
// files the store itself writes) and through the JSON tree (every rule, every error message).
// The direct reader gives up on anything it cannot read exactly as the tree reader would.
// A subscription is written two ways too, to the same bytes: through the tree, and straight from
// the record, which the saves use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "util/result.h"

namespace tw::store {

struct Contents {
  store::Settings settings;
  std::vector<model::Subscription> subs;
  bool operator==(const Contents&) const = default;
};

// Every rule of the file: members matched exactly first, then without regard to letter case;
// the last of duplicate members wins; a null file gives the start values.
Result<Contents> ReadTree(std::string_view bytes);
// The same contents as ReadTree for the files it takes; nullopt for the rest (a text that does
// not read, a mistyped member, a member name beyond ASCII), which ReadTree then reads.
std::optional<Contents> ReadDirect(std::string_view bytes);

// The form of the file's JSON: compact, with <, > and & escaped.
inline const ojson::EncodeOptions kFileForm{"", true};

// A subscription's text in the file: its JSON form in the file's form.
Result<std::string> WriteTree(const model::Subscription& sub);
// Appends the same text as WriteTree gives, written straight from the record.
void WriteDirect(const model::Subscription& sub, std::string& out);
// The same text a part at a time, for a save that writes each part as it is made: a call
// appends at least `room` bytes where the record has them, ending after a server, and tells
// whether the text is now whole. The record must outlive it.
class DirectParts {
 public:
  explicit DirectParts(const model::Subscription& sub) : sub_(sub) {}
  bool append(std::string& out, size_t room);

 private:
  const model::Subscription& sub_;
  bool opened_ = false;
  bool first_ = true;  // no member written yet
  size_t next_ = 0;    // the next server to write
};

}  // namespace tw::store
