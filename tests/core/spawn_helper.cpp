// Starts a core (a script that sleeps) from a thread that ends at once, prints the core's pid
// and waits to be killed: the test checks that the core dies with it.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "core/process.h"
#include "util/gzip.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tw::core::MemoryBundle bundle;
  bundle.add(std::string(tw::core::kCarriedExe), tw::gzip::compress("#!/bin/sh\nexec sleep 60\n"));
  bundle.add("bin/geoip.dat.gz", tw::gzip::compress("ip"));
  bundle.add("bin/geosite.dat.gz", tw::gzip::compress("site"));
  bundle.add(std::string(tw::core::kCarriedVersion), "helper");
  tw::core::Files files(argv[1], bundle);
  tw::core::Process core(files);
  std::thread([&] {
    if (!core.Start("config.json").ok()) std::_Exit(1);
  }).join();
  std::printf("pid=%d\n", core.Pid());
  std::fflush(stdout);
  for (;;) pause();
}
