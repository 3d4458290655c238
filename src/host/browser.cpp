/*
 * Passes an address to the launcher only after IsWebAddress accepts it.
 */
#include "host/browser.h"

#include "host/bridge.h"

namespace tw::host {

Status OpenWebAddress(BrowserLauncher& browser, std::string_view url) {
  if (!IsWebAddress(url)) return Error("в браузере открываются только адреса http и https");
  return browser.open(url);
}

}  // namespace tw::host
