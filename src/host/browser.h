// Opening a web address in the user's browser. The window hands over only http and https
// addresses: the page's links and its openURL, and navigations away from the page.
#pragma once

#include <string_view>

#include "util/result.h"

namespace tw::host {

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  virtual Status open(std::string_view url) = 0;
};

// The desktop's default handler of the address.
class SystemBrowser : public BrowserLauncher {
 public:
  Status open(std::string_view url) override;
};

// Refuses every address but http and https (any letter case) before the launcher sees it.
Status OpenWebAddress(BrowserLauncher& browser, std::string_view url);

}  // namespace tw::host
