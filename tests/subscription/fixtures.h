// Links and bodies shared by the subscription tests.
#pragma once

#include <string>

#include "util/base64.h"

namespace tw::subscription::testing_fixtures {

inline std::string b64(std::string_view s) {
  return base64::encode(s);
}

inline std::string vmessLink() {
  return "vmess://" + b64(R"({"ps":"VM","add":"vm.example","port":443,"id":"u","net":"ws"})");
}

// One link of every protocol, each line padded with white space the parser must trim.
inline std::string mixedLinks() {
  return "vless://id@vl.example:443?security=reality&pbk=k#VL\n"
         "  " +
         vmessLink() +
         "  \r\n"
         "trojan://pw@tr.example:443#TR\n"
         "ss://" +
         b64("aes-128-gcm:pw") +
         "@ss.example:8388#SS\n"
         "hy2://pw@hy.example:443?obfs=salamander&obfs-password=x#HY\n";
}

}  // namespace tw::subscription::testing_fixtures
