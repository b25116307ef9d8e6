#pragma once
// The desk a scheduler-pass crash test kills part-way: a data folder that each kill point fills
// afresh, the kit's Dovecot and SMTP relay with the mailbox's password in an in-memory secret
// store, the fake clock at Monday 09:00 UTC, and the ways to start the desk again, let it run
// its passes until nothing changes and count what reached the server.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "accounts/secrets.hpp"
#include "app/dispatch_harness.hpp"
#include "batch_desk.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "outreach/scheduler.hpp"
#include "support/crash_harness.hpp"
#include "support/dovecot.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_ca.hpp"

namespace taveno::outreach::testing {

// Monday 09:00 UTC, 10:00 at UTC+01:00: the sending window is open.
inline constexpr std::int64_t kWindowOpen = kMonday + 9 * 3600;

// The subject line of a delivered message.
inline std::string subject_of(const std::string& message) {
  const std::size_t at = message.find("\r\nSubject: ");
  if (at == std::string::npos) return "(none)";
  return message.substr(at + 11, message.find("\r\n", at + 11) - at - 11);
}

// The kill points are shared out among the test's parameters, which run side by side.
class KilledDesk : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    testkit::TestCa::instance().install_trust();
    accounts::install_credential_store(secrets_);
    secrets_->put(accounts::kMailSecretService, testkit::Dovecot::user(), testkit::Dovecot::password());
  }
  void TearDown() override { accounts::install_credential_store(nullptr); }

  std::filesystem::path store_file() const { return dir_.data_dir() / db::kStoreFileName; }

  // An empty data folder, with the clock back at the window's opening.
  void clear_data_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_.data_dir(), ignored);
    std::filesystem::create_directories(dir_.data_dir());
    clock_->set_wall_seconds(kWindowOpen);
  }

  std::shared_ptr<testkit::TestApp> open_desk() const {
    auto app = std::make_shared<testkit::TestApp>();
    app->registry.manage(std::make_shared<db::Db>(db::open_store(dir_.data_dir())));
    return app;
  }

  // Passes `spacing` seconds apart, the first `spacing` after `from`, until one changes nothing.
  void settle(core::AppHandle& app, db::Db& db, std::int64_t from, std::int64_t spacing,
              SchedulerSteps (*steps)()) {
    SchedulerState state;
    const auto dump = [&] {
      return db::lock_db(db, [](db::Connection& c) { return testkit::store_dump(c); });
    };
    for (int i = 0; i < 12; ++i) {
      const std::string before = dump();
      clock_->set_wall_seconds(from + spacing * (i + 1));
      run_scheduler_pass(app, state, steps());
      if (dump() == before) return;
    }
    testkit::CrashHarness::note("the passes never settled");
  }

  // Deliveries per subject since delivery number `from`.
  std::map<std::string, int> delivered_since(std::size_t from) const {
    std::map<std::string, int> out;
    const auto all = relay_.deliveries();
    for (std::size_t i = from; i < all.size(); ++i) ++out[subject_of(all[i].message)];
    return out;
  }

  testkit::InstalledFakeClock clock_{kWindowOpen * 1000};
  testkit::TempDataDir dir_;
  std::shared_ptr<testkit::MemoryCredentialStore> secrets_ =
      std::make_shared<testkit::MemoryCredentialStore>();
  testkit::Dovecot dovecot_;
  testkit::SmtpRelay relay_{dovecot_};
};

}  // namespace taveno::outreach::testing
