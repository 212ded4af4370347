/*
 * Installs, selects and starts versions of the program in the data folder. installPayload copies
 * the running executable into its version's folder and setCurrent records the choice as small text
 * files, which pickPayload and cleanupVersions read back. The launcher in bin is handled apart
 * from these versions, and startBackground spawns it, or the running executable when there is no
 * launcher, with arguments rebuilt from the settings. Paths start from settings().dataDir, so the
 * settings must be loaded first.
 */
#include "host/payload.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "host/hostfs.h"
#include "server/config.h"
#include "server/entry.h"
#include "server/version.h"
#include "ver/ver.h"

extern char** environ;

namespace th {

namespace {

// A function-local static is built on first use, so it doesn't depend on the order in which
// globals are initialised.
std::string& arg0() {
  static std::string a;
  return a;
}

std::string payloadPath(const std::string& v) { return joinPath(joinPath(appDir(), v), kProgramName); }

// Writes a small text whole, without a line end (0644); "" on success.
std::string writeAppText(const std::string& name, const std::string& text) {
  try {
    mkdirAll(appDir(), 0755);
    writeFileDirect(joinPath(appDir(), name), text, 0644);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

void setProgramArg0(const std::string& a) { arg0() = a; }

std::string selfExe() {
  char buf[4096];
  // readlink adds no end marker, so the text is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    const std::string& a = arg0();
    return a.substr(0, a.find(' '));
  }
  return std::string(buf, size_t(n));
}

std::vector<std::string> runArgs() {
  const Settings& s = settings();
  std::vector<std::string> a = {"run"};
  // Defaults are left out: port 9000 with all else at its default gives "run -port 9000".
  if (s.port != 8867) a.insert(a.end(), {"-port", std::to_string(s.port)});
  if (s.listenMode == "all") a.insert(a.end(), {"-listen", "all"});
  if (!s.tarnlumeIP.empty()) a.insert(a.end(), {"-tarnlume-ip", s.tarnlumeIP});
  if (s.dataDir != defaultDataDir()) a.insert(a.end(), {"-data", s.dataDir});
  return a;
}

std::string appDir() { return joinPath(settings().dataDir, "app"); }

std::string launcherPath() { return joinPath(joinPath(settings().dataDir, "bin"), kProgramName); }

std::string autostartExe() {
  std::string l = launcherPath();
  return isRegularPath(l) ? l : selfExe();
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both must agree.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string installLauncher(std::string* err) {
  std::string p = launcherPath();
  // When the program already runs from the launcher path, there is nothing to copy.
  if (sameFile(selfExe(), p)) return p;
  if (isRegularPath(p)) return p;
  try {
    copyExe(selfExe(), p);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return "";
  }
  return p;
}

std::string installPayload() {
  std::string v = Version();
  std::string target = payloadPath(v);
  // A file already there for this version is kept. setCurrent still runs, so installing again also
  // clears that version's .bad marker.
  if (!isRegularPath(target)) {
    try {
      copyExe(selfExe(), target);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  return setCurrent(v);
}

std::optional<std::string> readAppText(const std::string& name) {
  ReadResult r = readFile(joinPath(appDir(), name));
  if (!r.ok()) return std::nullopt;
  return trimSpace(r.data);
}

std::string setCurrent(const std::string& version) {
  ReadResult cur = readFile(joinPath(appDir(), "current"));
  // Runs before current is overwritten, while the old text is still known: going from 1.2.0 to
  // 1.3.0 leaves previous at 1.2.0. Setting 1.3.0 again skips this, so previous keeps naming a
  // different version to fall back on.
  if (cur.ok() && trimSpace(cur.data) != version) writeAppText("previous", cur.data);
  ::unlink(joinPath(appDir(), version + ".bad").c_str());
  return writeAppText("current", version);
}

std::pair<std::string, std::string> pickPayload() {
  for (const char* name : {"current", "previous"}) {
    auto v = readAppText(name);
    // Only a version text names a folder: nothing read from the file reaches a path outside app/.
    if (!v || !isVersionText(*v)) continue;
    std::string p = payloadPath(*v);
    if (!isRegularPath(p) || isRegularPath(joinPath(appDir(), *v + ".bad"))) continue;
    // An older payload must not displace a newer program: 1.3.0 skips a current of 1.2.0 but
    // accepts 1.3.0 itself.
    if (verCmp(*v, Version()) < 0) continue;
    return {p, *v};
  }
  return {selfExe(), Version()};
}

void cleanupVersions() {
  std::set<std::string> keep = {Version()};
  for (const char* name : {"current", "previous"})
    if (auto v = readAppText(name)) keep.insert(*v);
  std::string dir = appDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered first and removed after closedir, so the deletions don't disturb the
  // listing.
  std::vector<std::string> gone;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.' || keep.count(n)) continue;
    struct stat st{};
    // lstat doesn't follow links, so a link to a folder doesn't count as one and stays.
    if (::lstat(joinPath(dir, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) gone.push_back(n);
  }
  ::closedir(d);
  for (auto& n : gone) {
    std::error_code ec;
    // With the error code a failed removal doesn't throw, and the loop goes on to the next folder.
    std::filesystem::remove_all(joinPath(dir, n), ec);
  }
}

void startBackground() {
  std::string log = joinPath(settings().dataDir, "service.log");
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::vector<std::string> args = runArgs();
  args.insert(args.begin(), autostartExe());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not be changed or destroyed before
  // posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 lose the close-on-exec flag and stay open in the new program, while fd
  // itself closes there.
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec. The empty mask and the default actions keep the
  // service from inheriting this process's choices.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the defaults set above take effect only through their flags; the new session
  // detaches the service from the caller's terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fd);
}

}  // namespace th
