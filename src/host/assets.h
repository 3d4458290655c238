// The page's files, carried inside the program in a table the build makes from the page's
// folder (cmake/Assets.cmake) and served from memory under the page's own scheme.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tw::host {

struct Asset {
  std::string_view path;  // relative to the page's folder, "/" between folders: "assets/app.js"
  std::string_view mime;  // "text/javascript", "font/woff2", ...
  const unsigned char* data;
  size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

using AssetTable = std::span<const Asset>;

// nullptr when the table has no file of the path.
const Asset* FindAsset(AssetTable table, std::string_view path);

// What the page may load and run: its own files only (the scheme stands beside 'self' for frames
// of an origin of their own, such as sandboxed ones), no inline or evaluated script, nothing
// from the network, no frame of it inside another page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' app:; script-src 'self' app:; style-src 'self' app: 'unsafe-inline'; "
    "img-src 'self' app: data: blob:; font-src 'self' app: data:; connect-src 'self' app:; "
    "media-src 'self' app: data: blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace tw::host
