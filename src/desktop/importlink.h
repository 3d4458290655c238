// The subscription import link of the program's own scheme: "<scheme>://", optionally "add/" or
// "import/", then a subscription address, possibly percent-encoded, possibly with a fragment.
#pragma once

#include <string>
#include <string_view>

namespace tw::desktop {

// The subscription address of an import link with the edition's scheme, or empty text when the
// argument is no such link or the address is not a web address.
std::string ParseImportLink(std::string_view arg);

}  // namespace tw::desktop
