// The page's side of the window: the script that defines window.twHost in the page (see
// docs/host-contract.md), the messages it posts and the answers it gets back, and which
// addresses belong to the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/dispatcher.h"
#include "ojson/ojson.h"

namespace tw::host {

inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://tarnwick";
inline constexpr std::string_view kStartPage = "app://tarnwick/index.html";
// The name of the message handler the script posts to.
inline constexpr std::string_view kHandlerName = "twHost";

// The secret the script signs its messages with: the script sits in the main frame only, so a
// frame of another origin, which sees the message handler too, cannot know it.
std::string NewToken();

// The user script, run in the main frame before the page's own scripts. softwareGl: GL here
// can only be drawn by the processor, which the page cannot tell itself (WebKit masks the
// renderer's name), so its backgrounds keep still.
std::string BridgeScript(std::string_view token, bool softwareGl);

// What the page asks: "invoke" (body: name, args), "clipboardRead", "clipboardWrite" (text),
// "openURL" (url) or "startDrag".
struct Message {
  std::string kind;
  ojson::Value body;
};
// Nothing for a text that is not the script's own message: not a JSON object, no such kind, or
// a token other than ours. Such messages are not answered.
std::optional<Message> OpenMessage(std::string_view text, std::string_view token);

// The text the script turns into a resolved or rejected promise.
std::string AnswerText(const Answer& a);

// "http://" or "https://" in any letter case.
bool IsWebAddress(std::string_view url);
// An address of the page's own origin.
bool IsPageAddress(std::string_view uri);
// The asset an address of the page's origin names: its path without the leading "/", the query
// and the fragment; "index.html" for the origin itself.
std::string AssetPathOf(std::string_view uri);

}  // namespace tw::host
