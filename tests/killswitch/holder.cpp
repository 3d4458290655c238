// Arms a kill switch in the network namespace given and holds it until it is killed: the owner
// of the table is this process, so the table must go when it does.
//   holder /run/netns/NAME
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "brand/brand.h"
#include "killswitch/filter.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int ns = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return 3;
  auto programs = tw::killswitch::Programs::Open({"", tw::brand::Current().NftTable});
  if (!programs) return 4;
  auto filter = tw::killswitch::Filter::Apply(
      **programs, tw::killswitch::NamesOf(tw::brand::Current()), tw::killswitch::Policy{});
  if (!filter) {
    std::printf("error %s\n", filter.error().text().c_str());
    return 5;
  }
  std::printf("armed %s\n", (*filter)->table().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
