/*
 * Stores a command's arguments as type-erased values and hands them back by key. Every typed
 * getter goes through cast, which has slot match the key and the declared kind and then checks the
 * stored C++ type. A mismatch at any of these points raises a Fault, not an AppError, so it is not
 * taken for an expected failure. Ctx treats an undeclared store or application handle the same
 * way.
 */
#include "core/command_args.hpp"

#include <cassert>

#include "core/fault_guard.hpp"

namespace taveno::core {

// Keys are not checked for duplicates; slot finds the first one. Adding a slot may move the
// earlier ones, so fill the list before taking references from the getters.
void Args::put(std::string_view key, ArgKind kind, std::any value) {
  slots_.push_back({std::string(key), kind, std::move(value)});
}

const std::any& Args::slot(std::string_view key, ArgKind kind) const {
  for (const Slot& s : slots_) {
    if (s.key != key) continue;
    // The assertion stops a debug build at the spot; the throw after it covers builds where
    // assertions are compiled out.
    assert(s.kind == kind && "argument read under another kind than declared");
    if (s.kind != kind)
      throw Fault("argument `" + std::string(key) + "` read under another kind than declared");
    return s.value;
  }
  assert(false && "argument not declared by the command");
  throw Fault("argument `" + std::string(key) + "` not declared by the command");
}

// Reached when std::any_cast finds another type than the exact one asked for. It does no
// conversions, so an int stored under ArgKind::Int is not readable as std::int64_t.
void Args::wrong_type(std::string_view key) {
  throw Fault("argument `" + std::string(key) + "` holds another type than asked for");
}

const std::string& Args::text(std::string_view key) const {
  return cast<std::string>(key, ArgKind::Text);
}
const std::optional<std::string>& Args::opt_text(std::string_view key) const {
  return cast<std::optional<std::string>>(key, ArgKind::OptText);
}
std::int64_t Args::integer(std::string_view key) const {
  return cast<std::int64_t>(key, ArgKind::Int);
}
const std::optional<std::int64_t>& Args::opt_integer(std::string_view key) const {
  return cast<std::optional<std::int64_t>>(key, ArgKind::OptInt);
}
std::uint64_t Args::u64(std::string_view key) const {
  return cast<std::uint64_t>(key, ArgKind::U64);
}
const std::optional<std::uint64_t>& Args::opt_u64(std::string_view key) const {
  return cast<std::optional<std::uint64_t>>(key, ArgKind::OptU64);
}
const std::optional<std::uint32_t>& Args::opt_u32(std::string_view key) const {
  return cast<std::optional<std::uint32_t>>(key, ArgKind::OptU32);
}
const std::optional<std::uint16_t>& Args::opt_u16(std::string_view key) const {
  return cast<std::optional<std::uint16_t>>(key, ArgKind::OptU16);
}
bool Args::boolean(std::string_view key) const {
  return cast<bool>(key, ArgKind::Bool);
}
const std::optional<bool>& Args::opt_boolean(std::string_view key) const {
  return cast<std::optional<bool>>(key, ArgKind::OptBool);
}
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return cast<std::vector<std::string>>(key, ArgKind::Texts);
}
const std::vector<std::int64_t>& Args::integers(std::string_view key) const {
  return cast<std::vector<std::int64_t>>(key, ArgKind::Ints);
}
const std::vector<std::uint64_t>& Args::u64s(std::string_view key) const {
  return cast<std::vector<std::uint64_t>>(key, ArgKind::U64s);
}
const std::vector<float>& Args::floats(std::string_view key) const {
  return cast<std::vector<float>>(key, ArgKind::F32s);
}
// Text and Bytes both hold a std::string, so only the kind check in slot tells them apart.
const std::string& Args::bytes(std::string_view key) const {
  return cast<std::string>(key, ArgKind::Bytes);
}

// A null pointer is what marks the store as undeclared. The reference is backed by this context's
// shared pointer, so it should not be kept beyond the context.
db::Db& Ctx::db() const {
  if (!db_) throw Fault("command `" + std::string(command_) + "` did not declare db");
  return *db_;
}

AppHandle& Ctx::app() const {
  if (!app_) throw Fault("command `" + std::string(command_) + "` did not declare the application handle");
  return *app_;
}

}  // namespace taveno::core
