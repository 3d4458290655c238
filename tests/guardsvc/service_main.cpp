// The Guard service as the tests run it: the real service on a socket and folder the test names,
// with kill switches that hold no rules (a process test never arms a firewall on the machine)
// and an update key of the test's own.
#include <string>
#include <vector>

#include "brand/brand.h"
#include "guardsvc/fakes.h"
#include "guardsvc/service.h"
#include "util/text.h"

int main(int argc, char** argv) {
  using namespace tw;
  guardsvc::ServiceOptions o;
  std::string key;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!startsWith(arg, name)) return std::nullopt;
      return std::string(arg.substr(name.size()));
    };
    int64_t id = 0;
    if (auto v = value("--socket=")) o.socketPath = *v;
    if (auto v = value("--folder=")) o.logFolder = *v;
    if (auto v = value("--image=")) o.server.imagePath = *v;
    if (auto v = value("--version=")) o.server.version = *v;
    if (auto v = value("--key=")) key = *v;
    if (auto v = value("--allow-uid="); v && parseInt64(*v, &id))
      o.allowUids.push_back(uint32_t(id));
  }
  o.server.edition = brand::Release();
  o.server.killSwitches = std::make_shared<guardsvc::test::FakeKillSwitches>();
  o.server.feed =
      update::MakeFeed({o.server.version, "", "", "http://127.0.0.1:9", key}, brand::Release());
  return guardsvc::RunService(std::move(o));
}
