// Entries, own sets and routing choices from arbitrary text: nothing may crash, normalising
// again changes no rule, and every rule tag has the program's prefix.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "routes/routes.h"

using namespace tw::routes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = Entry(text);
  if (entry.ok() && entry->value.empty()) std::abort();
  (void)SiteTag(text);

  Set set;
  set.ID = "f";
  set.Act = "direct";
  set.On = true;
  set.Lines = std::string(text);
  auto lines = CheckSet(set);
  if (lines.ok() != (set.Count() > 0)) std::abort();
  set.AsJSON = true;
  set.JSON = std::string(text);
  auto json = CheckSet(set);
  if (json.ok() != (set.Count() > 0)) std::abort();

  auto decoded = tw::ojson::Decode(text);
  if (!decoded.ok()) return 0;
  auto config = ConfigFromJson(*decoded);
  if (!config.ok()) return 0;
  Config c = std::move(config).value();
  c.Normalize();
  std::string once = c.Signature(BuiltinPacks());
  c.Normalize();
  // A normalised choice routes the same when normalised again (as every save does).
  if (c.Signature(BuiltinPacks()) != once) std::abort();
  for (const auto& rule : c.Rules(BuiltinPacks()))
    if (!rule.Tag.starts_with(kTagPrefix) || !validAct(rule.Act)) std::abort();
  return 0;
}
