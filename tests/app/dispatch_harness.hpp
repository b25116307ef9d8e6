#pragma once
// Driving the dispatcher the way the shell does: a reply channel that records its one reply
// (a second one fails the test), an application handle with a registry, and the debug log's
// content for checks on what was (not) logged.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "core/debug_log.hpp"
#include "core/elastic_pool.hpp"
#include "core/event_sink.hpp"
#include "core/state_registry.hpp"
#include "support/event_recorder.hpp"

namespace taveno::testkit {

class NullEvents final : public core::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

template <class Sink>
class BasicTestApp final : public core::AppHandle {
 public:
  core::StateRegistry& state() override { return registry; }
  core::EventSink& events() override { return sink; }
  core::StateRegistry registry;
  Sink sink;
};
using TestApp = BasicTestApp<NullEvents>;
// An application handle that keeps every event the command emitted.
using RecordingApp = BasicTestApp<EventRecorder>;

struct ReplyBox {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  bool ok = false;
  std::string text;

  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, timeout, [this] { return count > 0; });
  }
};

inline app::ReplyChannel channel_into(const std::shared_ptr<ReplyBox>& box, const std::string& name) {
  return app::ReplyChannel(name, [box](bool ok, std::string text) {
    std::lock_guard<std::mutex> g(box->m);
    if (++box->count > 1) ADD_FAILURE() << "a second reply: " << text;
    box->ok = ok;
    box->text = std::move(text);
    box->cv.notify_all();
  });
}

struct Outcome {
  bool handled = false;
  bool ok = false;
  std::string text;  // the reply's JSON text
};

// One call through the desk's own table, the dispatcher's argument check and the command pool,
// waiting for its one reply.
// `args_text` is the arguments' JSON text as the page sent it (a key given twice included).
inline Outcome call_command_text(const std::string& name, const std::string& args_text,
                                 std::shared_ptr<core::AppHandle> app) {
  auto box = std::make_shared<ReplyBox>();
  Outcome out;
  out.handled =
      app::dispatch_command(app::command_table(), core::command_pool(),
                            app::CommandCall{name, args_text, channel_into(box, name), std::move(app)});
  EXPECT_TRUE(box->wait()) << name;
  std::lock_guard<std::mutex> g(box->m);
  out.ok = box->ok;
  out.text = box->text;
  return out;
}

inline Outcome call_command(const std::string& name, const nlohmann::json& args,
                            std::shared_ptr<core::AppHandle> app) {
  return call_command_text(name, args.dump(), std::move(app));
}

// Creates the folder (the store opens inside an existing data folder) and returns it.
inline std::filesystem::path fresh(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string debug_log_text() {
  const auto path = core::debug_log_path();
  if (!path) return {};
  std::ifstream in(*path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace taveno::testkit
