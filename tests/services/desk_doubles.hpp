/*
 * Lets tests run code that opens dialogs or controls the process without doing either. A test
 * queues answers, each dialog request takes the oldest one, and the request's text is kept for
 * later checks. Process calls are kept as short strings in call order. Each class guards its lists
 * with its own mutex and hands out copies, so a test can read them while other threads still call
 * in.
 */
#pragma once
// Stand-ins for the shell's dialogs and process control: the dialogs answer from a script and
// record what they were asked; the process control records hide, exit and restart.
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace taveno::testkit {

class StandInDialogs final : public platform::Dialogs {
 public:
  void answer(platform::DialogAnswer a) {
    std::lock_guard<std::mutex> g(m_);
    script_.push_back(std::move(a));
  }

  platform::DialogAnswer choose_folder(const std::string& title) override { return next("folder: " + title); }

  platform::DialogAnswer choose_file(const std::string& title, const std::string& filter,
                                     const std::vector<std::string>& extensions) override {
    // Title "Open", filter "Images" and extensions png and jpg are recorded as "file: Open |
    // Images: png jpg".
    std::string asked = "file: " + title + " | " + filter + ":";
    for (const auto& e : extensions) asked += " " + e;
    return next(asked);
  }

  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> g(m_);
    return asked_;
  }

 private:
  platform::DialogAnswer next(std::string asked) {
    std::lock_guard<std::mutex> g(m_);
    asked_.push_back(std::move(asked));
    // With no answer left the dialog counts as cancelled; the question has already been recorded
    // by then.
    if (script_.empty()) return platform::DialogAnswer::cancelled();
    platform::DialogAnswer a = std::move(script_.front());
    script_.pop_front();
    return a;
  }

  std::mutex m_;
  std::deque<platform::DialogAnswer> script_;
  std::vector<std::string> asked_;
};

class RecordingProcess final : public platform::ProcessControl {
 public:
  std::filesystem::path exe;  // empty: the path lookup fails
  // Returned by every restart, which here always comes back to its caller. Like exe it is read
  // without the lock, so set both before other threads use the object.
  std::string restart_failure = "Exec format error";

  void hide_main() override { note("hide"); }
  void exit(int code) override { note("exit " + std::to_string(code)); }
  std::string restart(bool keep_arguments) override {
    note(keep_arguments ? "restart with arguments" : "restart without arguments");
    return restart_failure;
  }
  std::filesystem::path executable_path() override {
    if (exe.empty()) throw std::runtime_error("No such file or directory");
    return exe;
  }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }

 private:
  void note(std::string c) {
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back(std::move(c));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

}  // namespace taveno::testkit
