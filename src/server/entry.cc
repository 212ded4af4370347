#include "server/entry.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ai/seams.h"
#include "base/chan.h"
#include "base/childexit.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/quic/debug.h"
#include "downloads/social.h"
#include "files/indexer.h"
#include "files/trash.h"
#include "host/changes.h"
#include "host/payload.h"
#include "host/supervise.h"
#include "host/diag.h"
#include "host/automount.h"
#include "host/feed.h"
#include "host/reset.h"
#include "host/service.h"
#include "host/sysinfo.h"
#include "household/backup.h"
#include "household/netrole.h"
#include "household/pin.h"
#include "household/webadmin.h"
#include "media/demo.h"
#include "media/ffmpeg.h"
#include "media/hls.h"
#include "media/seams.h"
#include "media/thumbwarm.h"
#include "remote/qvproxy.h"
#include "remote/seams.h"
#include "server/config.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/timescale.h"
#include "server/version.h"
#include "smarthome/smarthome.h"
#include "storage/qvdrop.h"
#include "storage/mirror.h"
#include "storage/smbpool.h"
#include "vault/seams.h"
#include "ver/ver.h"

namespace th {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- Go-style flags ----

struct FlagDef {
  std::string name, usage, typeName;
  std::string* strVal = nullptr;
  int* intVal = nullptr;
  std::string defText;  // as Go prints the default
  bool zero = false;
};

std::vector<FlagDef> flagDefs() {
  Settings& s = settings();
  std::vector<FlagDef> f;
  f.push_back({"port", "服務使用的連接埠", "int", nullptr, &s.port, std::to_string(s.port), s.port == 0});
  f.push_back({"data", "設定與縮圖存放的資料夾", "string", &s.dataDir, nullptr, quoteGo(s.dataDir), s.dataDir.empty()});
  f.push_back({"tarnlume-ip", "這台電腦在 Tarnlume 上的位址（偵測不到時才需要指定，例如 10.100.0.12）", "string",
               &s.tarnlumeIP, nullptr, quoteGo(s.tarnlumeIP), s.tarnlumeIP.empty()});
  f.push_back({"listen", "local＝只監聽 127.0.0.1（預設）；all＝監聽所有位址（不建議）", "string", &s.listenMode, nullptr,
               quoteGo(s.listenMode), s.listenMode.empty()});
  return f;
}

std::string usageText(std::vector<FlagDef> defs) {
  std::sort(defs.begin(), defs.end(), [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
  std::string out = "Usage of tarnhold:\n";
  for (auto& d : defs) {
    std::string line = "  -" + d.name + " " + d.typeName;
    line += "\n    \t" + d.usage;
    if (!d.zero) line += " (default " + d.defText + ")";
    out += line + "\n";
  }
  return out;
}

// Go's strconv.ParseInt(s, 0, 64) for the forms people type: sign, 0x/0o/0b or leading 0.
std::optional<long long> parseGoInt(const std::string& s, std::string* why) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (s.size() - i > 1 && s[i] == '0') {
    char p = char(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x') base = 16, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  *why = "parse error";
  if (i >= s.size()) return std::nullopt;
  unsigned long long v = 0;
  for (; i < s.size(); i++) {
    char c = char(std::tolower(static_cast<unsigned char>(s[i])));
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
    if (d >= base) return std::nullopt;
    if (v > (ULLONG_MAX - unsigned(d)) / unsigned(base)) {
      *why = "value out of range";
      return std::nullopt;
    }
    v = v * unsigned(base) + unsigned(d);
  }
  if (v > (neg ? (unsigned long long)LLONG_MAX + 1 : (unsigned long long)LLONG_MAX)) {
    *why = "value out of range";
    return std::nullopt;
  }
  return neg ? -(long long)v : (long long)v;
}

// fmt.Sscanf("%d"): optional blanks and sign, then decimal digits; nullopt without a number.
std::optional<int> scanDecimal(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i++] - '0');
    if (v > INT_MAX) return std::nullopt;
  }
  if (i == start) return std::nullopt;
  return int(neg ? -v : v);
}

void sayLine(std::FILE* f, const std::string& text) {
  std::fputs((text + "\n").c_str(), f);
  std::fflush(f);
}

http::ClientResponse get(const std::string& url, int ms) { return http::fetch("GET", url, "", {}, ms); }

void startTask(const char* name, void (*fn)()) { goTask(name, fn); }

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& argsIn) {
  FlagParse out;
  std::vector<FlagDef> defs = flagDefs();
  std::vector<std::string> args = argsIn;
  auto failf = [&](const std::string& msg) {
    out.err = msg + "\n" + usageText(defs);
    out.exit = 2;
    return out;
  };
  while (!args.empty()) {
    std::string s = args.front();
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        args.erase(args.begin());
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    args.erase(args.begin());
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    FlagDef* def = nullptr;
    for (auto& d : defs) {
      if (d.name == name) def = &d;
    }
    if (!def) {
      if (name == "help" || name == "h") {
        out.err = usageText(defs);
        out.exit = 0;
        return out;
      }
      return failf("flag provided but not defined: -" + name);
    }
    if (!hasValue && !args.empty()) {
      value = args.front();
      args.erase(args.begin());
      hasValue = true;
    }
    if (!hasValue) return failf("flag needs an argument: -" + name);
    if (def->intVal) {
      std::string why;
      auto v = parseGoInt(value, &why);
      if (!v || *v < INT_MIN || *v > INT_MAX) {
        return failf("invalid value " + quoteGo(value) + " for flag -" + name + ": " + (v ? "value out of range" : why));
      }
      *def->intVal = int(*v);
    } else {
      *def->strVal = value;
    }
  }
  out.rest = args;
  return out;
}

std::string defaultDataDir() {
  std::string d = envOr("TARNHOLD_DATA");
  if (!d.empty()) return d;
  std::string x = envOr("XDG_DATA_HOME");
  if (!x.empty()) return joinPath(x, "tarnhold-nas");
  std::string home = envOr("HOME");
  if (home.empty()) {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home.empty() ? ".local/share/tarnhold-nas" : joinPath(home, ".local/share/tarnhold-nas");
}

void failText(const std::string& message) {
  std::fflush(stdout);
  sayLine(stderr, message);
  exitWithChildren(1);
}

std::function<void()>& quitHook() {
  static std::function<void()> hook;
  return hook;
}

std::string openURL() {
  std::string ip = lanIP();
  int port = settings().port;
  if (!ip.empty() && (LoadState()->LanDirect || settings().listenMode == "all")) {
    std::string base = "http://" + ip + ":" + std::to_string(port) + "/";
    try {
      if (get(base + "health", 1500).status == 200) return base;
    } catch (const std::exception&) {
    }
  }
  return "http://localhost:" + std::to_string(port) + "/";
}

void cmdPair() {
  if (!isRunning()) fail("服務沒有在執行，請先執行：tarnhold install（或 tarnhold run）");
  int port = settings().port;
  http::Headers h;
  h.set("X-TH", "1");
  h.set("Content-Type", "application/json");
  http::ClientResponse r;
  try {
    r = http::fetch("POST", "http://127.0.0.1:" + std::to_string(port) + "/local/pair", "{}", h, 5000);
  } catch (const std::exception& e) {
    fail("無法連到服務：%v", e.what());
  }
  std::string url, err;
  http::StringBody body(r.body);
  try {
    Json j = jsonDecode(body);
    if (j.is_object()) {
      if (j.contains("url") && j["url"].is_string()) url = j["url"].get<std::string>();
      if (j.contains("error") && j["error"].is_string()) err = j["error"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  if (url.empty()) {
    if (err.find("noTarnlumeIp") != std::string::npos) fail("找不到這台電腦的家中網路位址：請確認已連上網路");
    fail("無法產生配對網址：%s", err);
  }
  std::printf("用手機打開下面的網址完成配對（10 分鐘內有效，只能用一次）：\n\n   %s\n\n", url.c_str());
  std::printf("（也可以在這台電腦打開設定頁掃 QR Code：http://127.0.0.1:%d/setup）\n", port);
}

void startSubsystems() {
  applyPendingReset();
  LoadState();
  startTask("backup-sweep", appBackupStartSweep);
  pinCarryLoad();
  memLimitInit();
  installChildCleanup();
  thumbSemInit();
  hlsInit();
  startTask("pthumb-warm", pThumbWarmLoop);
  startTask("mem-watch", memWatch);
  demoInit();
  startTask("vthumb", startVThumbWorker);
  startTask("cpu-sampler", cpuSampler);
  if (settings().listenMode != "all") settings().listenMode = "local";
  startTask("cleanup-versions", cleanupVersions);
  startTask("trash-sweeper", trashSweeper);
  startTask("smart", smartWorker);
  startTask("p2p", p2pWorker);
  startTask("mirror", mirrorLoop);
  startTask("smb-reaper", smbReaper);
  relLoad();
  startTask("update", updWorker);
  startTask("ff-install", ffAutoInstall);
  startTask("automount", automountLoop);
  startTask("house-ai", houseWorker);
  startTask("nas-ai", nasAIWorker);
  startTask("ai-wipe", aiWipeStoredKeys);
  startTask("indexer", indexer);
  waInit();
  startQVProxy();
  startQVDrop();
  startTask("apk-restore", apkRestore);
  socialUpdater();
  vaultSweeper();
  quic::setWarningHook([](const std::string& w) { logf("%s", w); });
  logf("Tarnhold NAS %s（%s）啟動，連接埠 %d，資料夾 %s", ver::Label(Version()), Version(), settings().port,
       settings().dataDir);
  if (timeScale() != 1) logf("開發模式：背景工作與快取的等待時間乘以 %s", fmt::format("{:g}", timeScale()));
  quitHook() = [] {
    goTask("quit", [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      exitWithChildren(0);
    });
  };
}

void runServer() {
  startSubsystems();
  std::string err = startListeners();
  if (!err.empty()) {
    fail("連接埠 %d 已被使用或無法開啟：%v\n（同一台 Windows 電腦已經裝了潭赫匯所桌面版的話，它已經有相同的功能，不需要再裝 NAS 版）",
         settings().port, err);
  }
  while (true) pause();
}

int entryMain(int argc, char** argv) {
  setProgramArg0(argc > 0 ? argv[0] : "tarnhold");
  // Every connection holds a descriptor: take all the system allows.
  if (rlimit fl{}; ::getrlimit(RLIMIT_NOFILE, &fl) == 0 && fl.rlim_cur < fl.rlim_max) {
    fl.rlim_cur = fl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &fl);
  }
  startValuesInit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string cmd;
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    cmd = args[0];
    args.erase(args.begin());
  }
  Settings& s = settings();
  s.dataDir = defaultDataDir();
  s.tarnlumeIP = startFlags().tarnlumeIP;
  FlagParse fp = parseFlags(args);
  if (fp.exit >= 0) {
    std::fputs(fp.err.c_str(), stderr);
    return fp.exit;
  }
  if (std::string p = envOr("TARNHOLD_PORT"); !p.empty()) {
    if (auto v = scanDecimal(p)) s.port = *v;
  }
  if (dockerMode()) {
    s.listenMode = "all";
    if (!startFlags().tarnlumeIP.empty()) s.tarnlumeIP = startFlags().tarnlumeIP;
    if (cmd.empty()) cmd = "run";
  }
  // The data folder holds the keys and the household: a new one is the owner's alone, an
  // existing one keeps its mode.
  mkdirAll(dirOf(s.dataDir), 0755);
  ::mkdir(s.dataDir.c_str(), 0700);
  logSetFile(joinPath(s.dataDir, "tarnhold.log"));
  if (cmd != "serve") stateSetReadOnly(true);

  if (cmd == "serve") runServer();
  if (cmd == "version") {
    std::printf("Tarnhold NAS %s\n", Version().c_str());
    return 0;
  }
  if (cmd == "run") return superviseLoop();
  if (cmd == "pair") {
    cmdPair();
    return 0;
  }
  if (cmd == "install") {
    std::string err = setupInstall();
    if (!err.empty()) fail("無法設定開機自動執行：%v", err);
    std::printf("已設定開機自動執行。\n");
    std::printf("服務已在背景執行。在這台電腦打開 http://localhost:%d/ 開始設定。\n", s.port);
    return 0;
  }
  if (cmd == "uninstall") {
    stopRunning();
    std::string err = uninstallAutostart();
    if (!err.empty()) fail("無法取消開機自動執行：%v", err);
    std::printf("已取消開機自動執行並停止服務。設定與資料保留在： %s\n", s.dataDir.c_str());
    return 0;
  }
  if (cmd == "changes") {
    printChanges(fp.rest.empty() ? "" : fp.rest[0]);
    return 0;
  }
  if (cmd == "service") fail("只有 Windows 有這個指令");
  if (cmd == "service-install") {
    std::string err = serviceInstall();
    logf("改成開機就啟動失敗：%v", err);
    fail("%v", err);
  }
  if (cmd == "service-uninstall") fail("%v", serviceUninstall());
  if (cmd == "firewall") {
    std::printf("防火牆規則只在 Windows 需要設定\n");
    return 0;
  }
  if (cmd.empty()) {
    std::string self = selfExe();
    if (sameFile(self, launcherPath())) {
      if (isRunning()) {
        std::string v = runningVersion();
        if (!v.empty() && verCmp(v, Version()) < 0) {
          if (std::string err = setupInstall(); !err.empty()) std::printf("無法換成新版： %s\n", err.c_str());
        }
      } else {
        installAutostart();
        ensureStarted();
      }
    } else if (std::string err = setupInstall(); !err.empty()) {
      std::printf("無法設定開機自動執行： %s\n", err.c_str());
    }
    std::string url = openURL();
    std::printf("潭赫匯所 NAS 版正在背景執行。設定頁： %s\n", url.c_str());
    std::fflush(stdout);
    openBrowser(url);
    return 0;
  }
  fail("不認得的指令：%s（可用：run、pair、install、uninstall、version）", cmd);
}

}  // namespace th
