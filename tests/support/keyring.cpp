#include "support/keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace taveno::testkit {
namespace {

constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Runs argv with stdin fed `input` (then closed) and stdout read into `out` up to `lines` lines
// when lines > 0; returns the child's pid. The child dies with the test process.
pid_t spawn(const std::vector<std::string>& argv, const std::string& input, std::string* out, int lines) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in_pipe[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    // Output nobody reads would end the child with SIGPIPE once the pipe is closed.
    dup2(out && lines > 0 ? out_pipe[1] : devnull, 1);
    if (devnull >= 0) dup2(devnull, 2);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) {
    // The child then reads an empty input and fails its own way, which the caller sees.
  }
  close(in_pipe[1]);
  if (out && lines > 0) {
    int seen = 0;
    char c;
    while (seen < lines && read(out_pipe[0], &c, 1) == 1) {
      if (c == '\n') {
        ++seen;
      }
      out->push_back(c);
    }
  }
  close(out_pipe[0]);
  return pid;
}

// The daemon makes the login collection, and points the default alias at it, only after it has
// taken its name on the bus.
bool default_collection_ready(LoginCollection login) {
  const std::string read_alias =
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null";
  if (login == LoginCollection::Missing) return std::system((read_alias + " >/dev/null").c_str()) == 0;
  return std::system((read_alias + " | grep -q 'collection/login'").c_str()) == 0;
}

}  // namespace

Keyring::Keyring(LoginCollection login) {
  char tmpl[] = "/tmp/taveno-keyring-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* sub : {"home", "data", "runtime", "config"})
    std::filesystem::create_directories(root_ / sub);
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  std::ofstream(root_ / "bus.conf") << kBusConfig;

  auto set = [this](const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  };

  std::string printed;
  // In the foreground, so that the bus dies with the test process even when it crashes.
  bus_pid_ = spawn(
      {"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork", "--print-address=1"}, {},
      &printed, 1);
  const std::size_t nl = printed.find('\n');
  if (nl == std::string::npos) {
    stop();
    throw std::runtime_error("dbus-daemon printed no address");
  }
  bus_address_ = printed.substr(0, nl);

  set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  set("HOME", (root_ / "home").string());
  set("XDG_DATA_HOME", (root_ / "data").string());
  set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
  set("XDG_CONFIG_HOME", (root_ / "config").string());

  if (login == LoginCollection::Silent) {
    // Takes the name, says so, and then never reads the bus again. The system's interpreter,
    // which has the D-Bus bindings.
    std::string ready;
    keyring_pid_ = spawn({"/usr/bin/python3", "-c",
                          "import dbus, time\n"
                          "dbus.SessionBus().request_name('org.freedesktop.secrets')\n"
                          "print('ready', flush=True)\n"
                          "time.sleep(86400)\n"},
                         {}, &ready, 1);
    if (ready != "ready\n") {
      stop();
      throw std::runtime_error("the silent Secret Service stand-in did not take its name");
    }
    return;
  }

  // An empty password creates no login collection, so the test keyring gets a fixed one.
  if (login == LoginCollection::Unlocked)
    keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                         "taveno-test-keyring", nullptr, 0);
  else
    keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, {}, nullptr, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!default_collection_ready(login)) {
    if (std::chrono::steady_clock::now() > until) {
      stop();
      throw std::runtime_error("gnome-keyring-daemon did not come up on the private bus");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Keyring::stop() noexcept {
  for (pid_t* pid : {&keyring_pid_, &bus_pid_}) {
    if (*pid > 0) {
      kill(*pid, SIGTERM);
      waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
  }
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  saved_env_.clear();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

Keyring::~Keyring() {
  stop();
}

}  // namespace taveno::testkit
