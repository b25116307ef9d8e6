#pragma once
// The table of every command the page may call: name, owning subsystem, the parameters its
// handler declares (in declaration order) and whether it is answered on the spot.
#include <string_view>
#include <vector>

#include "core/command_args.hpp"

namespace taveno::app {

// The input records a keyed argument can carry.
enum class RecordType {
  NewAccount,
  UpdateAccount,
  AliasDto,
  SaveSignature,
  RuleInput,
  OooConfig,
  SendInput,
  DraftInput,
  MoxelDraftInput,
  ChatRequest,
  LeadInput,
  MemoryIn,
  TouchInput,
  TouchIn,
  MsgRef,
};

enum class ParamSort { Keyed, Db, App };

struct ParamSpec {
  ParamSort sort = ParamSort::Keyed;
  std::string_view key;  // keyed parameters only
  core::ArgKind kind = core::ArgKind::Text;
  RecordType record = RecordType::MsgRef;  // Record and Records kinds only
};

enum class Mode { Inline, Task };

struct CommandSpec {
  std::string_view name;
  int owner = 0;  // the number of the subsystem whose code holds the handler
  Mode mode = Mode::Task;
  std::vector<ParamSpec> params;
  core::HandlerFn handler = nullptr;
  // Inline commands are answered on the thread that delivers page calls; one whose work can
  // take long (unpacking an 8 MiB workbook) still goes to the pool so the window never freezes.
  bool on_pool = true;

  bool declares_db() const;
  bool declares_app() const;
  bool has_keyed() const;
};

using CommandTable = std::vector<CommandSpec>;

// The desk's table: every command, 245 rows.
const CommandTable& command_table();

// The row named exactly `name` (case-sensitive, no trimming), or null.
const CommandSpec* find_command(const CommandTable& table, std::string_view name);

// The handler of every row whose subsystem has none yet: it answers that this part of the desk
// is not available, after the dispatcher has read the row's arguments.
nlohmann::ordered_json not_available(const core::Args& args, core::Ctx& ctx);

// Row builders, for this table and for test tables.
ParamSpec key(std::string_view key, core::ArgKind kind);
ParamSpec record(std::string_view key, RecordType type);
ParamSpec records(std::string_view key, RecordType type);
ParamSpec db();
ParamSpec app();
CommandSpec task(std::string_view name, int owner, std::vector<ParamSpec> params,
                 core::HandlerFn handler = not_available);

}  // namespace taveno::app
