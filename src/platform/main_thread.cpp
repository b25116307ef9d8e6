#include "platform/main_thread.hpp"

#include <glib.h>

#include <mutex>
#include <set>
#include <vector>

#include "core/fault_guard.hpp"

namespace taveno::platform {
namespace {

struct QueuedTask {
  std::function<void()> fn;
  GSource* source = nullptr;
};

// The sources queue_on_main_loop attached that have neither run nor been destroyed.
std::mutex queued_mutex;
std::set<GSource*> queued_sources;

// True when some thread other than this one owns the default context, as a running main loop
// does for as long as it runs. Taking the context here only tests that; it is given back at once.
bool main_loop_runs_elsewhere() {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) return false;
  if (!g_main_context_acquire(main)) return true;
  g_main_context_release(main);
  return false;
}

}  // namespace

void run_on_main_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guard_main_thread("main loop task", *static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool queue_on_main_loop(std::function<void()> fn) {
  if (!main_loop_runs_elsewhere()) return false;
  auto* task = new QueuedTask{std::move(fn), g_idle_source_new()};
  GSource* source = task->source;
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        guard_main_thread("main loop task", static_cast<QueuedTask*>(p)->fn);
        return G_SOURCE_REMOVE;
      },
      task,
      [](gpointer p) {
        auto* t = static_cast<QueuedTask*>(p);
        {
          std::lock_guard<std::mutex> g(queued_mutex);
          queued_sources.erase(t->source);
        }
        delete t;
      });
  {
    std::lock_guard<std::mutex> g(queued_mutex);
    queued_sources.insert(source);
  }
  g_source_attach(source, g_main_context_default());
  // The loop may have ended between the first look and the attach; then nobody would drop the
  // task, so it is dropped here.
  const bool runs = main_loop_runs_elsewhere();
  if (!runs) g_source_destroy(source);
  g_source_unref(source);
  return runs;
}

void drop_unrun_main_loop_tasks() {
  std::vector<GSource*> unrun;
  {
    std::lock_guard<std::mutex> g(queued_mutex);
    for (GSource* source : queued_sources) unrun.push_back(g_source_ref(source));
  }
  for (GSource* source : unrun) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

void guard_main_thread(std::string_view, const std::function<void()>& body) {
  core::run_on_main_guarded(body);
}

}  // namespace taveno::platform
