#pragma once
// What the benchmarks that call a desk command as the page does share: a window's handle with a
// state registry and no events, and one call through the desk's command table and pool.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "core/elastic_pool.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"

namespace taveno::bench {

class CommandApp final : public core::AppHandle, public core::EventSink {
 public:
  core::StateRegistry& state() override { return registry; }
  core::EventSink& events() override { return *this; }
  void emit(std::string_view, const nlohmann::json&) override {}
  core::StateRegistry registry;
};

// One call as the page makes it (the desk's table, the argument check, the command pool): the
// reply's JSON text, or a throw naming the command. A call silent for ten minutes is a throw too.
inline std::string call_command(const std::shared_ptr<core::AppHandle>& app, const std::string& name,
                                std::string args_json = "{}") {
  struct Reply {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string text;
  };
  auto box = std::make_shared<Reply>();
  app::ReplyChannel channel(name, [box](bool ok, std::string text) {
    std::lock_guard<std::mutex> g(box->m);
    box->ok = ok;
    box->text = std::move(text);
    box->done = true;
    box->cv.notify_all();
  });
  if (!app::dispatch_command(app::command_table(), core::command_pool(),
                             app::CommandCall{name, std::move(args_json), std::move(channel), app}))
    throw std::runtime_error(name + " is not in the table");
  std::unique_lock<std::mutex> lk(box->m);
  if (!box->cv.wait_for(lk, std::chrono::minutes(10), [&] { return box->done; }))
    throw std::runtime_error(name + " gave no answer");
  if (!box->ok) throw std::runtime_error(name + " failed: " + box->text);
  return box->text;
}

}  // namespace taveno::bench
