// Text operations shared by the share-link parser, the subscription body parser and the import
// link: line splitting, query-style percent decoding and the two forgiving Base64 decoders that
// panels and link generators in the wild need. Every decoder hands back valid UTF-8.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"
#include "util/text.h"

namespace tw::subscription {

// The lines of a text handed one by one to a function: CR LF, a lone CR and LF all end a line;
// empty lines stay; the views point into the text. Line ends are found with memchr: bodies are
// megabytes with a line end every hundred bytes or so.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* start = begin;
  const char* lf = nullptr;  // the next LF at or after start, or end
  while (start < end) {
    if (lf < start) {
      lf = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
      if (!lf) lf = end;
    }
    const char* cr =
        static_cast<const char*>(std::memchr(start, '\r', static_cast<size_t>(lf - start)));
    const char* stop = cr ? cr : lf;
    if (stop == end) break;
    f(std::string_view(start, static_cast<size_t>(stop - start)));
    start = stop + 1;
    if (cr && start < end && *start == '\n') ++start;
  }
  f(std::string_view(start, static_cast<size_t>(end - start)));
}

// Query-style percent decoding: "%XX" gives that byte, "+" gives a space, any other "%" is an
// error. Each run of bytes that is not UTF-8 becomes one U+FFFD.
Result<std::string> urlDecode(std::string_view text);
// The same decoding into a text the caller keeps, for readers of many parts; on an error the
// text holds a part of the decoding.
Status urlDecodeInto(std::string_view text, std::string& out);
// Whether the text is plain ASCII without "%" or "+": one that the decoding gives back as it is.
bool isPlainQueryText(std::string_view text);

// Base64 as link generators write it: outer white space trimmed, CR and LF dropped, missing
// "=" added, the URL alphabet when "-" or "_" appear, non-zero trailing bits accepted.
Result<std::string> decodeBase64Lenient(std::string_view text);

// Base64 of "base64:" values: everything from the first "=" dropped, every character outside
// the standard alphabet removed, decoded without padding.
Result<std::string> decodeBase64MIME(std::string_view text);

// The text before and after the first separator; the whole text and an empty one without it.
std::pair<std::string_view, std::string_view> splitOnce(std::string_view text,
                                                        std::string_view sep);
// The text after the first separator, or the default when there is none.
std::string_view substringAfter(std::string_view text, std::string_view sep, std::string_view def);

// True for a line that begins, after trimming, with "olcrtc://" in any letter case.
bool isOlcrtcLink(std::string_view line);

// A decimal integer with an optional sign in the signed 32-bit range, the whole text, nothing
// trimmed.
bool parseInt32(std::string_view text, int64_t* out);

// ASCII case-insensitive prefix test, for schemes and comment keys.
bool hasPrefixFold(std::string_view text, std::string_view prefix);

// Makes text valid UTF-8 by replacing each run of invalid bytes with one U+FFFD.
std::string toValidUtf8(std::string text);

}  // namespace tw::subscription
