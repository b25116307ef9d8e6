#pragma once
// The one command handler the shell calls for every page call. It finds the command's row, answers
// the liveness probe on the spot, and moves every other call into a task of its own on the command
// pool, which reads the arguments, runs the handler and sends exactly one reply.
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "platform/shell.hpp"

namespace taveno::core {
class AppHandle;
class ElasticPool;
struct CommandReply;
}  // namespace taveno::core

namespace taveno::app {

// The reply side of one call: move-only, sends exactly once. Destroyed without having sent — a
// task that died or was dropped — it sends the internal-error sentence, so the page's call never
// waits for ever.
class ReplyChannel {
 public:
  ReplyChannel() = default;
  ReplyChannel(std::string command, platform::ReplyFn fn);
  ReplyChannel(ReplyChannel&& other) noexcept;
  ReplyChannel& operator=(ReplyChannel&& other) noexcept;
  ~ReplyChannel();

  void send(const core::CommandReply& reply);
  void send_error_text(std::string_view text);
  // Gives up the call without an answer (the shell answers a name it cannot serve itself).
  void release() noexcept;
  bool armed() const noexcept { return static_cast<bool>(fn_); }

 private:
  void deliver(bool ok, std::string json_text) noexcept;
  std::string command_;
  platform::ReplyFn fn_;
};

struct CommandCall {
  std::string name;
  std::string args_json;
  ReplyChannel reply;
  std::shared_ptr<core::AppHandle> app;  // the calling window's handle
};

// The sentence a call gets when its handler faulted: the details go to the debug log only.
std::string internal_error_text(std::string_view command);

// Serves `call` by the desk's table on the command pool. False for a name that is not in the
// table (the call is released unanswered, nothing is logged); true otherwise, also when the
// command then fails. Never waits for a task.
bool dispatch_command(CommandCall call);
// The same with a given table and pool, for tests.
bool dispatch_command(const CommandTable& table, core::ElasticPool& pool, CommandCall call);

// The shell's page-call seam bound to the dispatcher: each call carries `app` as its handle.
platform::CommandHandler command_hook(std::shared_ptr<core::AppHandle> app);

}  // namespace taveno::app
