#pragma once
// How the outreach pass uses the store without freezing the desk. Every command of the window,
// every outside AI client and the scheduler wait for the one store lock, and the pass reads
// every INBOX and Sent message, every lead and every active sequence. So the pass reads on a
// connection of its own, inside one read transaction: WAL gives it one consistent state of the
// store while the desk's connection goes on reading and writing, and no read takes the store
// lock. What the pass decides it writes through the desk's connection in short transactions,
// one slice at a time, and lets the commands that queued meanwhile go first between slices.
// What must be read as it is at the moment of writing (the claim of a touch, the budget of a
// mailbox) is read under the lock right after the writes decided before it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace taveno::outreach {

// The sizes of the pass's write slices, and where a test looks in.
struct PassSlices {
  // Statement groups one write slice takes at most.
  std::size_t groups = 500;
  // A slice takes no further group once it has held the lock this long; its commit follows.
  std::chrono::microseconds budget{15'000};
  // Runs under the store lock as each write slice begins: where a test starts a command that
  // must wait for the lock in the middle of a pass.
  std::function<void()> in_slice;
};

// The pass's own reading connection and its read transactions. A store that is not a file (or a
// second connection that cannot open) is read on the desk's connection under the store lock,
// one read at a time.
class PassReader {
 public:
  explicit PassReader(db::Db& db);
  PassReader(const PassReader&) = delete;
  PassReader& operator=(const PassReader&) = delete;
  ~PassReader();

  // Starts a read transaction; the reads until end() see the store as it was at the first.
  void begin();
  void end() noexcept;

  // f(conn) on the pass's connection, or under the store lock where the pass has none.
  template <class F>
  decltype(auto) read(F&& f) {
    if (own_) return std::forward<F>(f)(*own_);
    return db::lock_db(db_, std::forward<F>(f));
  }

 private:
  db::Db& db_;
  std::optional<db::Connection> own_;
  bool open_ = false;
};

// One value bound to a write statement.
using WriteValue = std::variant<std::int64_t, std::string, std::nullptr_t>;

struct WriteStatement {
  const char* sql;  // a literal: statements are kept per text for the length of a slice
  std::vector<WriteValue> values;
};

// The statements of one decision, written together in one slice and in order. A guarded group's
// first statement is the decision's own guard: when it changes no row (the sequence is no longer
// as it was read), the rest of the group is not written. Failures of single statements are
// ignored, as the pass always did: the sequence is judged again in a later pass.
struct WriteGroup {
  std::vector<WriteStatement> statements;
  bool guarded = false;
  // Rows changed by the first statement are added here once written.
  std::int64_t* changed = nullptr;
};

// The decisions of the pass in the order made, written in short transactions.
class PassWriter {
 public:
  PassWriter(db::Db& db, PassSlices slices);

  void add(WriteGroup group);
  // Writes what is queued, slice by slice.
  void flush();
  // Writes what is queued, then runs f(conn) under the store lock, as one more slice.
  template <class F>
  decltype(auto) live(F&& f) {
    flush();
    let_waiters_in();
    return db::lock_db(db_, [&](db::Connection& conn) -> decltype(auto) {
      if (slices_.in_slice) slices_.in_slice();
      return std::forward<F>(f)(conn);
    });
  }
  // Lets the threads that queued for the store lock meanwhile take it first.
  void let_waiters_in() const;

 private:
  db::Db& db_;
  PassSlices slices_;
  std::vector<WriteGroup> queued_;
};

}  // namespace taveno::outreach
