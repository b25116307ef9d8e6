// Which clicks open with the system, which addresses the view may show, and the autostart entry.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/autostart.hpp"
#include "platform/shell.hpp"
#include "support/temp_data_dir.hpp"

namespace taveno::platform {
namespace {

// The base click passes every condition, and the later rows change it to show which part decides.
// Without a new-window target, Ctrl or Shift is enough to open the link outside; Alt, Meta or
// another button stops it. The scheme is compared without regard to case, and the app's own scheme
// stays inside.
TEST(LinkRule, Table) {
  struct Case {
    LinkClick click;
    bool opens;
  };
  auto c = [](std::string uri) {
    LinkClick k;
    k.link_clicked = true;
    k.button = 1;
    k.new_window = true;
    k.uri = std::move(uri);
    return k;
  };
  // The click is taken by value, so each row changes its own copy.
  auto with = [](LinkClick k, auto f) {
    f(k);
    return k;
  };
  const Case cases[] = {
      {c("https://example.com/"), true},
      {c("http://example.com/"), true},
      {c("mailto:a@example.com"), true},
      {c("tel:+441234"), true},
      {c("HTTPS://example.com/"), true},
      {c("ftp://example.com/"), false},
      {c("file:///etc/passwd"), false},
      {c("javascript:alert(1)"), false},
      {c("tavenodesk://app/index.html"), false},
      {c(""), false},
      {with(c("https://x/"), [](auto& k) { k.alt = true; }), false},
      {with(c("https://x/"), [](auto& k) { k.meta = true; }), false},
      {with(c("https://x/"), [](auto& k) { k.button = 2; }), false},
      {with(c("https://x/"), [](auto& k) { k.link_clicked = false; }), false},  // window.open, forms
      {with(c("https://x/"), [](auto& k) { k.new_window = false; }), false},
      {with(c("https://x/"), [](auto& k) { k.new_window = false, k.ctrl = true; }), true},
      {with(c("https://x/"), [](auto& k) { k.new_window = false, k.shift = true; }), true},
  };
  for (const auto& t : cases) EXPECT_EQ(opens_with_system(t.click), t.opens) << t.click.uri;
}

TEST(PageAddress, Table) {
  struct Case {
    const char* uri;
    const char* dev;
    bool allowed;
  } cases[] = {
      {"tavenodesk://app/", "", true},
      {"tavenodesk://app/index.html?x", "", true},
      {"about:blank", "", true},
      {"about:srcdoc", "", true},
      {"tavenodesk://other/", "", false},
      {"tavenodesk://app", "", false},
      {"about:config", "", false},
      {"https://example.com/", "", false},
      {"http://127.0.0.1:1420/", "", false},
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420", true},
      {"http://127.0.0.1:14200/", "http://127.0.0.1:1420", false},
      {"blob:tavenodesk://app/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "", true},
      {"webkit-pdfjs-viewer://pdfjs/web/viewer.html?file=", "", true},
      {"blob:https://x.test/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "", false},
      {"blob:null/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "", false},
      {"blob:tavenodesk://other/0f1e", "", false},
      {"file:///tmp/a.pdf", "", false},
  };
  for (const auto& t : cases) EXPECT_EQ(is_page_address_allowed(t.uri, t.dev), t.allowed) << t.uri;
}

TEST(Autostart, OnOffAndQuotedExec) {
  testkit::TempDataDir dir;
  // The path has a space and a dollar sign, so that both quoting rules of a desktop entry are
  // exercised.
  XdgAutostart a(dir.root() / "config", "/opt/Taveno Desk/bin/$tavenodesk");
  EXPECT_FALSE(a.is_enabled());
  a.set_enabled(true);
  EXPECT_TRUE(a.is_enabled());
  std::ifstream in(a.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  // The dollar sign is escaped twice, once inside the quoted argument and once as a string value,
  // so the file holds two backslashes before it; the C++ literal doubles those again.
  EXPECT_NE(text.str().find("Exec=\"/opt/Taveno Desk/bin/\\\\$tavenodesk\"\n"), std::string::npos)
      << text.str();
  EXPECT_EQ(a.entry_path(), dir.root() / "config/autostart/com.tavenolabs.tavenomail.desktop");
  a.set_enabled(false);
  EXPECT_FALSE(a.is_enabled());
  // Switching off leaves an entry file marked as hidden, so the file is read afresh and is_enabled
  // has to look at more than its presence.
  std::ifstream again(a.entry_path());
  std::stringstream off;
  off << again.rdbuf();
  EXPECT_NE(off.str().find("Hidden=true\n"), std::string::npos);
}

// Folders cannot be created under /proc even by root, so the failure does not depend on who runs
// the test.
TEST(Autostart, UnwritableFolderFails) {
  XdgAutostart a("/proc/no-such-place", "/bin/true");
  EXPECT_THROW(a.set_enabled(true), std::runtime_error);
}

}  // namespace
}  // namespace taveno::platform
