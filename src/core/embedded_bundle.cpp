/*
 * Presents the file table linked into the program as a Bundle, so that Files can look up carried
 * data by name. Lookups scan the table and return views into its own bytes, without copying.
 */
#include <cstddef>

#include "core/files.h"

#ifdef TW_CARRIES_COMPAT_CORE
#include "compatcore/compat.h"
#endif

struct TwEmbeddedFile {
  const char* name;
  const unsigned char* data;
  size_t size;
};
extern "C" const TwEmbeddedFile* tw_core_carried_files(size_t* count);

namespace tw::core {

namespace {

class EmbeddedFiles : public Bundle {
 public:
  std::optional<std::string_view> file(std::string_view name) const override {
    size_t n = 0;
    const TwEmbeddedFile* files = tw_core_carried_files(&n);
    for (size_t i = 0; i < n; ++i)
      if (name == files[i].name)
        return std::string_view(reinterpret_cast<const char*>(files[i].data), files[i].size);
    return std::nullopt;
  }
#ifdef TW_CARRIES_COMPAT_CORE
  std::vector<std::string> becomes() const override {
    return {compatcore::kV2rayPath};
  }
#endif
};

}  // namespace

const Bundle& EmbeddedBundle() {
  // Built on the first call, safely across threads, and kept until the program exits, as Files
  // holds only a reference.
  static const EmbeddedFiles bundle;
  return bundle;
}

}  // namespace tw::core
