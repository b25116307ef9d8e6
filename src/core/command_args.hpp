#pragma once
// What a command handler receives: its keyed arguments, already read by their kinds, and a
// context that hands out the store and the application handle only to handlers that declared
// them. A handler is an ordinary synchronous function run on the command pool:
//   nlohmann::ordered_json handler(const Args&, Ctx&);
// It returns its success value (null for "nothing") or throws AppError for an expected failure.
#include <any>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taveno::db {
class Db;
}

namespace taveno::core {

class AppHandle;

// The kinds a keyed argument can have; each accepts exactly the JSON of its kind and nothing
// else (an integer kind refuses 7.0 and "7"; only the optional kinds accept null or absence).
enum class ArgKind : std::uint8_t {
  Text,
  OptText,
  Int,  // signed 64-bit
  OptInt,
  U64,  // non-negative, 64-bit
  OptU64,
  OptU32,  // optional, 0 to 4294967295
  OptU16,  // optional, 0 to 65535 (a port)
  Bool,
  OptBool,
  Texts,
  Ints,
  U64s,
  F32s,     // numbers narrowed to 32-bit floats
  Bytes,    // an array of 0..255, handed over as a byte string
  Record,   // one input record
  Records,  // a list of input records
};

class Args {
 public:
  // Filled by the dispatcher, one slot per keyed parameter in declaration order.
  void put(std::string_view key, ArgKind kind, std::any value);

  const std::string& text(std::string_view key) const;
  const std::optional<std::string>& opt_text(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  const std::optional<std::int64_t>& opt_integer(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  const std::optional<std::uint64_t>& opt_u64(std::string_view key) const;
  const std::optional<std::uint32_t>& opt_u32(std::string_view key) const;
  const std::optional<std::uint16_t>& opt_u16(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const std::optional<bool>& opt_boolean(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const std::vector<std::int64_t>& integers(std::string_view key) const;
  const std::vector<std::uint64_t>& u64s(std::string_view key) const;
  const std::vector<float>& floats(std::string_view key) const;
  const std::string& bytes(std::string_view key) const;

  template <class T>
  const T& record(std::string_view key) const {
    return cast<T>(key, ArgKind::Record);
  }
  template <class T>
  const std::vector<T>& records(std::string_view key) const {
    return cast<std::vector<T>>(key, ArgKind::Records);
  }

  // Asking for a key the command did not declare, or under another kind, is a programming
  // error: a Fault (and an assertion in debug builds).
  const std::any& slot(std::string_view key, ArgKind kind) const;

 private:
  template <class T>
  const T& cast(std::string_view key, ArgKind kind) const {
    const T* value = std::any_cast<T>(&slot(key, kind));
    if (!value) wrong_type(key);
    return *value;
  }
  [[noreturn]] static void wrong_type(std::string_view key);

  struct Slot {
    std::string key;
    ArgKind kind;
    std::any value;
  };
  std::vector<Slot> slots_;
};

class Ctx {
 public:
  Ctx(std::string_view command, std::shared_ptr<db::Db> db, std::shared_ptr<AppHandle> app)
      : command_(command), db_(std::move(db)), app_(std::move(app)) {}

  // The store; only for a handler that declared `db` (a Fault otherwise).
  db::Db& db() const;
  // The application handle; only for a handler that declared it (a Fault otherwise).
  AppHandle& app() const;
  // The command being served, for texts that name it.
  std::string_view command() const { return command_; }

 private:
  std::string_view command_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<AppHandle> app_;
};

// The function of one row of the command table.
using HandlerFn = nlohmann::ordered_json (*)(const Args&, Ctx&);

}  // namespace taveno::core
