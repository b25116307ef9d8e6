#include "outreach/pass_store.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "db/long_walks.hpp"

namespace taveno::outreach {

namespace {

void bind_value(db::Statement& stmt, int index, const WriteValue& value) {
  std::visit([&](const auto& v) { stmt.bind(index, v); }, value);
}

// The statements of one slice, prepared once per text.
class SliceStatements {
 public:
  explicit SliceStatements(db::Connection& conn) : conn_(conn) {}
  // Runs one statement; answers the rows it changed, 0 when it failed.
  std::int64_t run(const WriteStatement& write) {
    try {
      auto at = prepared_.find(write.sql);
      if (at == prepared_.end()) at = prepared_.emplace(write.sql, conn_.prepare(write.sql)).first;
      db::Statement& stmt = at->second;
      stmt.reset();
      for (std::size_t i = 0; i < write.values.size(); ++i)
        bind_value(stmt, static_cast<int>(i + 1), write.values[i]);
      stmt.run();
      return conn_.changes();
    } catch (const core::AppError&) {
      return 0;
    }
  }

 private:
  db::Connection& conn_;
  std::unordered_map<const char*, db::Statement> prepared_;
};

}  // namespace

PassReader::PassReader(db::Db& db) : db_(db) {
  std::string file;
  try {
    file = db::lock_db(db_, [](db::Connection& conn) {
      const char* name = sqlite3_db_filename(conn.handle(), "main");
      return std::string(name ? name : "");
    });
  } catch (const core::AppError&) {
    return;  // poisoned: every read below fails the same way
  }
  if (file.empty()) return;
  try {
    own_.emplace(db::open_store_readonly(file));
    // The pass reads each row once: the kernel's file cache serves it, and a page cache or map
    // of the whole store here would only make the desk's memory grow with the mail it holds.
    own_->prepare(db::kTempStorePragma).run();
  } catch (const core::AppError& e) {
    own_.reset();
    core::log_throttled(
        "outreach-own-reader",
        "outreach: the pass reads under the store lock, its own connection did not open: " + e.text());
  }
}

PassReader::~PassReader() {
  end();
}

void PassReader::begin() {
  end();
  if (!own_) return;
  own_->exec("BEGIN");
  open_ = true;
}

void PassReader::end() noexcept {
  if (!own_ || !open_) return;
  open_ = false;
  own_->rollback_if_open();
}

PassWriter::PassWriter(db::Db& db, PassSlices slices) : db_(db), slices_(std::move(slices)) {}

void PassWriter::add(WriteGroup group) {
  queued_.push_back(std::move(group));
}

void PassWriter::let_waiters_in() const {
  db::let_waiters_in(db_);
}

void PassWriter::flush() {
  std::size_t next = 0;
  while (next < queued_.size()) {
    let_waiters_in();
    db::lock_db(db_, [&](db::Connection& conn) {
      if (slices_.in_slice) slices_.in_slice();
      const auto started = std::chrono::steady_clock::now();
      SliceStatements statements(conn);
      try {
        db::Transaction tx(conn);
        for (std::size_t taken = 0; next < queued_.size();) {
          const WriteGroup& group = queued_[next++];
          for (std::size_t i = 0; i < group.statements.size(); ++i) {
            const std::int64_t changed = statements.run(group.statements[i]);
            if (i > 0) continue;
            if (group.changed) *group.changed += changed;
            if (group.guarded && changed == 0) break;
          }
          if (++taken >= slices_.groups || std::chrono::steady_clock::now() - started >= slices_.budget)
            break;
        }
        tx.commit();
      } catch (const core::AppError& e) {
        // The slice's decisions are taken again in a later pass.
        core::log_throttled("outreach-write-slice",
                            "outreach: a slice of the pass's writes failed: " + e.text());
      }
    });
  }
  queued_.clear();
}

}  // namespace taveno::outreach
