#include <cstdio>

#include "appdir/appdir.h"
#include "brand/brand.h"

int main() {
  const auto& p = tw::brand::Current();
  std::printf("%s\n", p.Name.c_str());
  std::printf("Папка данных: %s\n", tw::appdir::Dir().c_str());
  return 0;
}
