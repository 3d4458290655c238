// The import link's parts that the desktop component and its tests use but the rest of the
// program does not: the link read for any scheme, and the decoding of its address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::desktop {

// ParseImportLink with the scheme given instead of the edition's.
std::string parseImportLinkFor(std::string_view scheme, std::string_view arg);

// Query-component decoding: percent escapes decoded, "+" read as a space; nullopt for a
// malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);

}  // namespace tw::desktop
