#include "guardsvc/adapter.h"

#include "brand/brand.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::guardsvc {

std::string ActiveAdapter(const brand::Passport& edition, const std::string& choice) {
  return choice == edition.TunAdapterAlt ? edition.TunAdapterAlt : edition.TunAdapter;
}

std::string LoadAdapterChoice(const std::string& folder) {
  return trim(tryReadFile(folder + "/adapter.txt").value_or(""));
}

}  // namespace tw::guardsvc
