// The subscription import link of the program's own scheme: "<scheme>://", optionally "add/" or
// "import/", then a subscription address, possibly percent-encoded, possibly with a fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::desktop {

// The subscription address of an import link with the edition's scheme, or empty text when the
// argument is no such link or the address is not a web address.
std::string ParseImportLink(std::string_view arg);
// The same with the scheme given.
std::string parseImportLink(std::string_view scheme, std::string_view arg);

// Query-component decoding: percent escapes decoded, "+" read as a space; nullopt for a
// malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);

}  // namespace tw::desktop
