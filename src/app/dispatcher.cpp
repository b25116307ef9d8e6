#include "app/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include "app/command_arguments.hpp"
#include "core/app_handle.hpp"
#include "core/command_reply.hpp"
#include "core/elastic_pool.hpp"
#include "core/fault_guard.hpp"
#include "core/state_registry.hpp"

namespace taveno::app {
namespace {

std::string dump_value(const nlohmann::ordered_json& value) {
  if (const auto* text = core::json_text_of(value)) return std::string(text->begin(), text->end());
  // Mail text may hold invalid UTF-8; it is replaced, never a reason to fail the reply.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Obtains the parameters in declaration order and runs the handler; exactly one reply.
void serve(const CommandSpec& def, CommandCall& call) {
  try {
    core::Args args;
    if (def.has_keyed()) {
      if (auto error = read_command_arguments(def, call.args_json, args)) {
        call.reply.send_error_text(*error);
        return;
      }
    }
    call.args_json = std::string();  // read once; an 8 MiB argument is not kept for the handler's run
    std::shared_ptr<db::Db> db;
    if (def.declares_db()) {
      if (call.app) db = call.app->state().get<db::Db>();
      if (!db) {
        call.reply.send_error_text(
            argument_error_text("db", def.name, unmanaged_state_reason("db", def.name)));
        return;
      }
    }
    core::Ctx ctx(def.name, std::move(db), def.declares_app() ? call.app : nullptr);
    call.reply.send(core::finish_value_command_result([&] { return def.handler(args, ctx); }));
  } catch (...) {
    // Anything but an AppError is a fault: logged once, and a lock the handler held has been
    // poisoned by its own guard on the way out.
    core::log_fault(std::current_exception(), std::source_location::current());
    call.reply.send_error_text(internal_error_text(def.name));
  }
}

}  // namespace

ReplyChannel::ReplyChannel(std::string command, platform::ReplyFn fn)
    : command_(std::move(command)), fn_(std::move(fn)) {}

ReplyChannel::ReplyChannel(ReplyChannel&& other) noexcept
    : command_(std::move(other.command_)), fn_(std::exchange(other.fn_, nullptr)) {}

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
  if (this != &other) {
    if (fn_) deliver(false, dump_value(internal_error_text(command_)));
    command_ = std::move(other.command_);
    fn_ = std::exchange(other.fn_, nullptr);
  }
  return *this;
}

ReplyChannel::~ReplyChannel() {
  if (fn_) deliver(false, dump_value(internal_error_text(command_)));
}

void ReplyChannel::send(const core::CommandReply& reply) {
  deliver(reply.ok, dump_value(reply.value));
}

void ReplyChannel::send_error_text(std::string_view text) {
  deliver(false, dump_value(std::string(text)));
}

void ReplyChannel::release() noexcept {
  fn_ = nullptr;
}

void ReplyChannel::deliver(bool ok, std::string json_text) noexcept {
  platform::ReplyFn fn = std::exchange(fn_, nullptr);
  if (!fn) return;
  core::run_guarded([&] { fn(ok, std::move(json_text)); });
}

std::string internal_error_text(std::string_view command) {
  return "Something went wrong inside TavenoDesk while running " + std::string(command) +
         ". The details are in the debug log.";
}

bool dispatch_command(const CommandTable& table, core::ElasticPool& pool, CommandCall call) {
  const CommandSpec* def = find_command(table, call.name);
  if (!def) {
    call.reply.release();
    return false;
  }
  if (def->params.empty()) {
    // Nothing of the call is needed but its reply.
    call.args_json = std::string();
    call.app.reset();
  }
  if (!def->on_pool) {
    serve(*def, call);
    return true;
  }
  // The pool's tasks are copyable functions; the call itself is moved once, into shared ownership.
  auto moved = std::make_shared<CommandCall>(std::move(call));
  pool.submit([def, moved] { serve(*def, *moved); });
  return true;
}

bool dispatch_command(CommandCall call) {
  return dispatch_command(command_table(), core::command_pool(), std::move(call));
}

platform::CommandHandler command_hook(std::shared_ptr<core::AppHandle> app) {
  return [app = std::move(app)](std::string name, std::string args_json, platform::ReplyFn reply) {
    std::string command = name;
    return dispatch_command(CommandCall{std::move(name), std::move(args_json),
                                        ReplyChannel(std::move(command), std::move(reply)), app});
  };
}

}  // namespace taveno::app
