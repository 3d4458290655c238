// The signed manifest "latest.json" that every mirror serves, and the tidying of release notes
// and dates for the interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "update/feed.h"
#include "util/result.h"

namespace tw::update {

// One release of a history; also what the interface shows of it.
struct ReleaseNote {
  std::string Version;
  std::string Date;
  std::string Notes;
  bool operator==(const ReleaseNote&) const = default;
};
ojson::Value ToJson(const ReleaseNote& n);

// The latest release on the mirrors.
struct Manifest {
  std::string Version;
  bool Forced = false;
  std::string Date;                  // shown as given
  std::string Notes;                 // Markdown
  int64_t Size = 0;                  // of the executable, in bytes
  std::string Exe;                   // path of the executable below each mirror
  std::string Setup;                 // carried, not read
  std::string Sig;                   // Base64 signature of the executable's file text
  std::vector<ReleaseNote> History;  // earlier releases, newest first
  bool operator==(const Manifest&) const = default;
};
// The manifest document as the maker writes it: members in this order, "forced" and "history"
// left out when false or empty.
ojson::Value ToJson(const Manifest& m);

// Reads the envelope {"payload", "sig"}, checks the signature over the edition's manifest text
// when verify is set (the program always sets it) and reads the manifest. A manifest without
// version, exe or sig, or whose exe climbs out of the mirror with ".." or names another address
// with "://", is refused.
Result<Manifest> OpenManifest(const Feed& feed, std::string_view bytes, bool verify);

// Markdown release notes as plain text: heading marks and "Release x.y:" labels gone, bullets
// as "• ", a leading word "Изменения" and bold marks dropped.
std::string CleanChangelog(std::string_view notes);
// "2025-03-07T10:00:00Z" as "07.03.2025"; empty unless the date part has three "-" fields.
std::string formatDate(std::string_view timestamp);

}  // namespace tw::update
