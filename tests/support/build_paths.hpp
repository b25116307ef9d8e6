#pragma once
// Paths of this checkout and its build tree for the tests that read fixtures or start the desk's
// programs. Each TAVENO_<NAME> macro of a test program names one of these constants; the program's
// build defines the ones it uses (taveno_build_paths in cmake/Taveno.cmake), in a generated source
// of its own, so that no compile flag holds a path of one checkout.

namespace taveno::testkit::build_path {

extern const char* const db_fixtures;
extern const char* const desk_exe;
extern const char* const engine_sdk_dir;
extern const char* const exe;
extern const char* const fake_notifications;
extern const char* const fake_portal;
extern const char* const launcher_listener;
extern const char* const mcp_fixtures;
extern const char* const mcp_sdk_client;
extern const char* const shell_probe;
extern const char* const smtp_relay_script;
extern const char* const source_dir;
extern const char* const test_pages_dir;
extern const char* const ui_fixtures;

}  // namespace taveno::testkit::build_path
