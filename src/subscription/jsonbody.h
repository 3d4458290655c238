// Bodies that deliver whole core configurations instead of share links.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace tw::subscription {

// The servers of a JSON body (one configuration, or a list of them); none when the body is no
// JSON subscription (not JSON, or no element with an "outbounds" list).
std::optional<std::vector<model::ServerConfig>> parseJSONSubscription(std::string_view body);

// The first JSON value of a text with the white space between its tokens removed, members and
// numbers as written; none when the text holds no complete value.
std::optional<std::string> compactJSON(std::string_view text);

// The elements of a compact JSON array text, each as its own compact text.
std::vector<std::string_view> compactArrayElements(std::string_view compactArray);

// Outbound protocols (lower case) that carry no proxy server.
bool isNonProxyProtocol(std::string_view lowerProtocol);

}  // namespace tw::subscription
