// A process whose first use of the session bus is the tray: it shows the icon and turns the main
// loop until it is killed (a minute at most, so that a failed test leaves nothing behind). With
// a second argument GIO's worker threads are all taken for the first seconds.
#include <gtk/gtk.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/tray.h"
#include "app/tray_mainloop.h"

namespace {

class NoActions final : public tw::app::TrayActions {
 public:
  void connect() override {}
  void disconnect() override {}
  void showWindow() override {}
  tw::Status setMode(const std::string&) override { return {}; }
  void quit() override {}
  std::string mode() override { return "proxy"; }
  void toast(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  ::alarm(60);
  // As a program's own file and network work takes them.
  if (argc > 2) {
    for (int i = 0; i < 16; ++i) {
      GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
      g_task_run_in_thread(task,
                           [](GTask*, gpointer, gpointer, GCancellable*) { g_usleep(1500000); });
      g_object_unref(task);
    }
  }
  tw::app::MainLoopCalls main;
  NoActions actions;
  const tw::app::IndicatorOptions options{main, "tarnwick-first-use", "Tarnwick", argv[1]};
  tw::app::TrayController tray(actions, "Tarnwick", [&](tw::app::TrayMenu& m) {
    return tw::app::NewIndicatorView(m, options);
  });
  gtk_main();
  return 0;
}
