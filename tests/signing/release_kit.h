// What the maker publishes on the update channel, made the way the program checks it: the
// signature of a build, of a Guard setup program, and the signed manifest "latest.json".
#pragma once

#include <string>
#include <string_view>

#include "brand/brand.h"
#include "update/manifest.h"
#include "util/result.h"

namespace tw::signing {

// The Base64 signature over the edition's file text of the bytes for the version.
Result<std::string> SignBuild(std::string_view bytes, std::string_view version,
                              const brand::Passport& edition, std::string_view privateKey);
// The Base64 signature over the Guard setup text of the bytes for the version.
Result<std::string> SignGuardSetup(std::string_view bytes, std::string_view version,
                                   const brand::Passport& edition, std::string_view privateKey);
// The envelope of the manifest document signed over the edition's manifest text.
Result<std::string> LatestJson(const update::Manifest& manifest, const brand::Passport& edition,
                               std::string_view privateKey);

}  // namespace tw::signing
