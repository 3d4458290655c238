/*
 * Looks an asset up by exact path; the first match wins.
 */
#include "host/assets.h"

namespace tw::host {

const Asset* FindAsset(AssetTable table, std::string_view path) {
  for (const Asset& a : table) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace tw::host
