/*
 * Hands the address to GIO, which starts the default application for it, and turns a failure into
 * the returned error.
 */
#include <gio/gio.h>

#include <memory>
#include <string>

#include "host/browser.h"

namespace tw::host {

Status SystemBrowser::open(std::string_view url) {
  // GIO needs a terminating null, which a string_view does not promise.
  const std::string uri(url);
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
  std::unique_ptr<GError, decltype(&g_error_free)> err(raw, g_error_free);
  return Error(std::string("не удалось открыть адрес в браузере: ") +
               (err ? err->message : "неизвестная ошибка"));
}

}  // namespace tw::host
