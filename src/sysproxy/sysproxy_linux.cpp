// GNOME's proxy settings: the schema org.gnome.system.proxy ("mode", "autoconfig-url",
// "ignore-hosts") and its children "http", "https" and "socks" ("host", "port"). Every call opens
// the settings anew on the default store and waits for its writes to reach the store, so a
// helper process that restores and ends at once leaves them written. A write is one change set
// over the four, so a process killed while it writes leaves the former settings or the new ones.
// Every call runs on the one thread that watches the store (see SettingsThread).
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sysproxy/sysproxy.h"
#include "sysproxy/texts.h"

namespace tw::sysproxy {

namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

struct SchemaUnref {
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};

// Opening a schema GLib does not know aborts the process, so every one is looked up first.
Status schemaKnown(const std::string& id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
      source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr);
  if (!schema) return Error(texts::schemaMissing(id));
  return okStatus();
}

// GLib falls back to a store in memory when it finds no other; writes there reach nobody.
Status storeKept() {
  GSettingsBackend* backend = g_settings_backend_get_default();
  bool memory = backend && std::string(G_OBJECT_TYPE_NAME(backend)) == "GMemorySettingsBackend";
  if (backend) g_object_unref(backend);
  if (memory) return Error(texts::kNoStore);
  return okStatus();
}

struct Proxy {
  SettingsPtr root, http, https, socks;
};

// With delayed set, the children are made after the root holds its changes back, so they share
// its change set: one apply writes every key of the four.
Result<Proxy> open(bool delayed) {
  std::string base = texts::kSchema;
  for (const char* child : {"", ".http", ".https", ".socks"}) TW_TRY(schemaKnown(base + child));
  TW_TRY(storeKept());
  Proxy p;
  p.root.reset(g_settings_new(base.c_str()));
  if (delayed) g_settings_delay(p.root.get());
  p.http.reset(g_settings_get_child(p.root.get(), "http"));
  p.https.reset(g_settings_get_child(p.root.get(), "https"));
  p.socks.reset(g_settings_get_child(p.root.get(), "socks"));
  return p;
}

std::string getString(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

Endpoint getEndpoint(GSettings* s) {
  return {getString(s, "host"), g_settings_get_int(s, "port")};
}

Result<State> readState() {
  auto p = open(false);
  if (!p) return p.error();
  State s;
  s.mode = getString(p->root.get(), "mode");
  s.autoUrl = getString(p->root.get(), "autoconfig-url");
  s.http = getEndpoint(p->http.get());
  s.https = getEndpoint(p->https.get());
  s.socks = getEndpoint(p->socks.get());
  gchar** hosts = g_settings_get_strv(p->root.get(), "ignore-hosts");
  for (gchar** h = hosts; h && *h; ++h) s.ignoreHosts.emplace_back(*h);
  g_strfreev(hosts);
  return s;
}

// The keys of a state gathered on delayed settings. The first key that cannot take its value
// (locked, or outside the schema's range) stops the gathering, and the caller drops the set.
class ChangeSet {
 public:
  void string(GSettings* s, const char* key, const std::string& v, const std::string& label) {
    if (writable(s, key, label)) note(g_settings_set_string(s, key, v.c_str()), label);
  }
  void endpoint(GSettings* s, const std::string& name, const Endpoint& e) {
    string(s, "host", e.host, name + ".host");
    const std::string label = name + ".port";
    if (!writable(s, "port", label)) return;
    const bool inRange = e.port >= kMinPort && e.port <= kMaxPort;
    note(inRange && g_settings_set_int(s, "port", static_cast<gint>(e.port)), label);
  }
  void list(GSettings* s, const char* key, const std::vector<std::string>& v) {
    if (!writable(s, key, key)) return;
    std::vector<const gchar*> items;
    for (const auto& h : v) items.push_back(h.c_str());
    items.push_back(nullptr);
    note(g_settings_set_strv(s, key, items.data()), key);
  }
  Status status() const { return failed_.empty() ? okStatus() : Error(texts::cannotSet(failed_)); }

 private:
  // The schema's range of a port.
  static constexpr int64_t kMinPort = 0;
  static constexpr int64_t kMaxPort = 65535;

  bool writable(GSettings* s, const char* key, const std::string& label) {
    if (!failed_.empty()) return false;
    if (!g_settings_is_writable(s, key)) failed_ = label;
    return failed_.empty();
  }
  void note(gboolean ok, const std::string& label) {
    if (!ok && failed_.empty()) failed_ = label;
  }
  std::string failed_;
};

// GLib's key-file store reloads its file on the main context its file watch was made on, and
// the reload frees the keys a read on another thread may be reading: with the desktop program's
// window thread running the default context while the engine wrote from its own threads, a read
// crashed or found the keys just written put back. The store is one per process, so one thread
// per process makes it, watches it on a context of its own and makes every call on it; the
// store's own reloads then fall between calls, never inside one.
class SettingsThread {
  using Job = std::function<void()>;

 public:
  SettingsThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~SettingsThread() {
    // Asked from inside the loop, so the loop is running when it is told to end.
    run<void>([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  SettingsThread(const SettingsThread&) = delete;
  SettingsThread& operator=(const SettingsThread&) = delete;

  // Runs the call on the thread and waits for its outcome.
  template <class T>
  T run(std::function<T()> call) {
    // The job keeps the task: the caller may be gone before the job is dropped.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(call));
    auto outcome = task->get_future();
    auto job = std::make_unique<Job>([task] { (*task)(); });
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &SettingsThread::runJob, job.release(),
                               &SettingsThread::dropJob);
    return outcome.get();
  }

  // Shared by every settings object of the process, which keeps it while it lives.
  static std::shared_ptr<SettingsThread> Shared() {
    static const auto shared = std::make_shared<SettingsThread>();
    return shared;
  }

 private:
  static gboolean runJob(gpointer job) {
    (*static_cast<Job*>(job))();
    return G_SOURCE_REMOVE;
  }
  static void dropJob(gpointer job) { std::unique_ptr<Job>(static_cast<Job*>(job)).reset(); }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

class GnomeSettings final : public Settings {
 public:
  Result<State> read() override {
    return thread_->run<Result<State>>([] { return readState(); });
  }

  Status write(const State& s) override {
    return thread_->run<Status>([&s] { return writeHere(s); });
  }

 private:
  static Status writeHere(const State& s) {
    auto p = open(true);
    if (!p) return p.error().wrap(texts::kWriting);
    ChangeSet set;
    set.string(p->root.get(), "mode", s.mode, "mode");
    set.string(p->root.get(), "autoconfig-url", s.autoUrl, "autoconfig-url");
    set.endpoint(p->http.get(), "http", s.http);
    set.endpoint(p->https.get(), "https", s.https);
    set.endpoint(p->socks.get(), "socks", s.socks);
    set.list(p->root.get(), "ignore-hosts", s.ignoreHosts);
    if (auto st = set.status(); !st) {
      g_settings_revert(p->root.get());
      return st.error().wrap(texts::kWriting);
    }
    g_settings_apply(p->root.get());
    g_settings_sync();
    // The store takes a change set whole or not at all, and says nothing when it refuses one;
    // what it holds now tells.
    auto now = readState();
    if (!now) return now.error().wrap(texts::kWriting);
    if (!(*now == s)) return Error(texts::kNotKept).wrap(texts::kWriting);
    return okStatus();
  }

  std::shared_ptr<SettingsThread> thread_ = SettingsThread::Shared();
};

}  // namespace

std::unique_ptr<Settings> SystemSettings() {
  return std::make_unique<GnomeSettings>();
}

}  // namespace tw::sysproxy
