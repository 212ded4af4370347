/*
 * Holds what the on-box captioner stands on: its settings file, the hardware grading and model
 * choice, the installer setup, and one model server. The hardware record and the stored choice
 * decide the model, whose files the server is started with; the running server sits in a shared
 * slot and is reused while it is alive and serves the same model. Settings, hardware, live status,
 * slot and keep-awake hold each have their own mutex, and servers are started and closed with the
 * slot's mutex released. Test hooks, where set, replace or adjust what the box would answer.
 */
#include "ai/nas.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "ai/lease.h"
#include "ai/seams.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "host/nas.h"
#include "host/sysinfo.h"
#include "server/config.h"
#include "server/log.h"

namespace th {

namespace {

constexpr int64_t kHWSecs = 600;
// One byte below 5.75 x 1073741824 = 6174015488, because it is compared with <=.
constexpr uint64_t kLowRAM = 6'174'015'487;  // 5.75 GiB: the page words it "less than 6 GB"
constexpr uint64_t k4bRAM = 5'368'709'120;   // 5 GiB
constexpr uint64_t k8bRAM = 16'106'127'360;  // 15 GiB
constexpr int kNice = 19;

// The settings lock: read-change-write of "nasai.json". The hardware lock may be taken while it
// is held (a change function that asks for the model choice); nothing else.
std::mutex settingsMu;
// The hardware lock: the record and its time, held while fillSysInfo runs. Taken last.
std::mutex hwMu;
// The last hardware reading and its time, reused for kHWSecs seconds.
std::optional<nasHWInfo> hwRec;
int64_t hwAt = 0;
// The live lock: the live status. Taken alone.
std::mutex liveMu;
nasLive live;
// The process lock: the model server's slot. Taken alone; a server is closed outside it.
std::mutex procMu;
// Shared, so a caller that was handed the server keeps the object valid after the slot is emptied.
std::shared_ptr<vlm::Proc> proc;
std::string procModel;
int64_t procLast = 0;  // Unix seconds of the start or the last description
// Cancels a download; empty when none is set. Guarded by procMu like the slot.
std::function<void()> dlCancel;

// The keep-awake hold; only the worker takes and releases it.
std::mutex awakeMu;
// Non-empty means the hold is on.
std::function<void()> awakeRelease;

std::string cfgFile() { return settings().dataDir + "/nasai.json"; }

nasAICfg readCfgLocked() {
  ReadResult r = readFile(cfgFile());
  // An unreadable or missing file gives the default settings.
  return r.ok() ? nasAICfgParse(r.data) : nasAICfg{};
}

// The developer-mode catalogue: model ID → its files, the server build among them.
std::optional<nlohmann::json> devCatalogue() {
  if (!devMode()) return std::nullopt;
  const char* path = std::getenv("TARNHOLD_VLM_CATALOG");
  if (!path || !*path) return std::nullopt;
  ReadResult r = readFile(path);
  // A catalogue that is named but unreadable is an empty one, not none: the models then count as
  // left out of it instead of keeping their usual files.
  if (!r.ok()) return nlohmann::json::object();
  // With exceptions off, broken text gives a discarded value, which is no object and so ends as an
  // empty catalogue.
  auto j = nlohmann::json::parse(r.data, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

std::vector<vlm::File> devFiles(const nlohmann::json& cat, const vlm::Model& m) {
  std::vector<vlm::File> out;
  auto it = cat.find(m.ID);
  if (it == cat.end() || !it->is_array() || it->empty()) {
    // A model the catalogue leaves out is never ready and never downloaded.
    out.push_back({m.Weights.Name, "", "", 0, ""});
    return out;
  }
  for (const auto& rec : *it) {
    if (!rec.is_object()) continue;
    vlm::File f;
    f.Name = rec.value("name", "");
    f.URL = rec.value("url", "");
    f.SHA = rec.value("sha256", "");
    f.Size = rec.contains("size") && rec["size"].is_number_integer() ? rec["size"].get<int64_t>() : 0;
    f.Archive = rec.value("archive", "");
    out.push_back(f);
  }
  return out;
}

// With a test catalogue the model's weights and projector are its first two plain files.
void devModelFiles(vlm::Model& m) {
  auto cat = devCatalogue();
  if (!cat) return;
  int n = 0;
  for (const vlm::File& f : devFiles(*cat, m)) {
    // Archives do not count towards the first two, so their place in the list does not matter.
    if (!f.Archive.empty()) continue;
    if (n == 0) m.Weights = f;
    else if (n == 1) m.MMProj = f;
    ++n;
  }
}

const RE2& weakCpuPattern() {
  // The word boundaries keep the short patterns tight: "N100" and "J4125" match as whole words,
  // "N1000" does not.
  static const RE2 re(
      R"((?i)celeron|atom|pentium|\bN[0-9]{2,3}\b|\bJ[0-9]{4}\b|cortex|bcm2|raspberry|armv7|realtek|annapurna|armada|marvell|rockchip|amlogic)");
  return re;
}

}  // namespace

// ---- settings ----

std::string nasAICfgText(const nasAICfg& c) {
  // Empty and zero values are left out, while "on" and "done" are always written; nasAICfgParse
  // gives a missing key its default.
  Json j = Json::object();
  j["on"] = c.On;
  if (!c.Model.empty()) j["model"] = c.Model;
  if (!c.Confirmed.empty()) j["confirmed"] = c.Confirmed;
  if (c.TestSec != 0) j["testSec"] = c.TestSec;
  if (!c.TestModel.empty()) j["testModel"] = c.TestModel;
  if (c.TestAt != 0) j["testAt"] = c.TestAt;
  j["done"] = c.Done;
  if (c.Last != 0) j["last"] = c.Last;
  return j.dump(2) + "\n";
}

nasAICfg nasAICfgParse(std::string_view text) {
  nasAICfg c;
  auto j = nlohmann::json::parse(text, nullptr, false);
  // Text that is not a JSON object gives the defaults. Below, each key is read by itself, so a
  // value of the wrong type costs only that one setting.
  if (!j.is_object()) return c;
  auto str = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto i64 = [&](const char* k, int64_t& out) {
    if (auto it = j.find(k); it != j.end() && it->is_number()) {
      const double d = it->get<double>();
      // Within these bounds a double holds every whole number exactly and the conversion cannot
      // overflow; a value outside leaves the field as it was.
      if (d >= -9e15 && d <= 9e15) out = int64_t(d);
    }
  };
  if (auto it = j.find("on"); it != j.end() && it->is_boolean()) c.On = it->get<bool>();
  str("model", c.Model);
  str("confirmed", c.Confirmed);
  if (auto it = j.find("testSec"); it != j.end() && it->is_number()) c.TestSec = it->get<double>();
  str("testModel", c.TestModel);
  i64("testAt", c.TestAt);
  int64_t done = 0;
  i64("done", done);
  // Clamped to what an int holds: -3 becomes 0 and 3000000000 becomes 2147483647.
  c.Done = done < 0 ? 0 : done > INT32_MAX ? INT32_MAX : int(done);
  i64("last", c.Last);
  return c;
}

nasAICfg nasAIGet() {
  std::lock_guard l(settingsMu);
  return readCfgLocked();
}

std::string nasAIMutate(const std::function<void(nasAICfg&)>& change) {
  // The lock spans read, change and write, so two changes cannot lose each other's work. The
  // change function must not call nasAIGet or nasAIMutate, which would lock the same mutex again.
  std::lock_guard l(settingsMu);
  nasAICfg c = readCfgLocked();
  change(c);
  try {
    writeFileSync(cfgFile(), nasAICfgText(c), 0600);
  } catch (const std::exception& e) {
    // A failed write is returned as text, with "" for success, so callers have to look at the
    // result.
    return e.what();
  }
  return "";
}

// ---- live status ----

void nasSet(const std::function<void(nasLive&)>& change) {
  std::lock_guard l(liveMu);
  // Runs under liveMu, so the change function must not call nasSet or nasLiveGet.
  change(live);
}

nasLive nasLiveGet() {
  std::lock_guard l(liveMu);
  return live;
}

// ---- hardware and model choice ----

std::string nasLevel(nasHWInfo& hw, const std::string& /*os*/, const std::string& arch) {
  // Memory of 0 means unknown and is not held against the box.
  if (hw.RAM >= 1 && hw.RAM <= kLowRAM) hw.Why.push_back("ram");
  if (arch != "amd64" || RE2::PartialMatch(hw.CPU, weakCpuPattern())) hw.Why.push_back("weakCpu");
  hw.Why.push_back("noGpu");
  // "ram" can only be the first reason, so looking at the front is enough. With 4 GiB the level is
  // "low"; with 8 GiB it is "weak", as "noGpu" is always among the reasons.
  return !hw.Why.empty() && hw.Why.front() == "ram" ? "low" : "weak";
}

nasHWInfo nasHWFrom(const SysInfo& s, int logical, const std::string& os, const std::string& arch) {
  nasHWInfo hw;
  hw.RAM = s.mem ? s.mem->total : 0;
  hw.CPU = s.cpu.name;
  // Falls back to the logical processor count, then to 1, since that count can be 0 when unknown.
  hw.Cores = s.cpu.cores > 0 ? s.cpu.cores : logical;
  if (hw.Cores < 1) hw.Cores = 1;
  // Comes after RAM and CPU are filled in, because nasLevel reads both and adds its reasons to the
  // record.
  hw.Level = nasLevel(hw, os, arch);
  return hw;
}

nasHWInfo nasAIHardware() {
  if (auto& h = nasTestHooks().hardware) return h();
  std::lock_guard l(hwMu);
  const int64_t t = now();
  // The t >= hwAt test forces a new reading when the clock was set back; otherwise an old record
  // could last far beyond its 600 s.
  if (hwRec && t - hwAt < kHWSecs && t >= hwAt) return *hwRec;
  SysInfo s;
  fillSysInfo(s);
  hwRec = nasHWFrom(s, int(std::thread::hardware_concurrency()), nasOS(), nasArch());
  hwAt = t;
  return *hwRec;
}

bool nasModelAllowed(const std::string& id, uint64_t ram) {
  if (id == "2b") return true;
  // Unknown memory (0) allows "4b" but not "8b". A box with 6 GiB may also choose "4b" and not
  // "8b".
  if (id == "4b") return ram == 0 || ram >= k4bRAM;
  if (id == "8b") return ram >= k8bRAM;
  return false;
}

vlm::Model nasModelFor(const nasAICfg& cfg, const nasHWInfo& hw) {
  std::string id = cfg.Model;
  // A choice the memory does not allow is replaced, not refused: "8b" with 8 GiB becomes "4b".
  // With 5.5 GiB the level is "low", so the default is "2b", yet a stored "4b" is kept.
  if (id.empty() || !nasModelAllowed(id, hw.RAM)) id = hw.Level == "low" ? "2b" : "4b";
  for (vlm::Model& m : vlm::Models())
    if (m.ID == id) {
      devModelFiles(m);
      return m;
    }
  return vlm::Models().front();
}

std::vector<vlm::Model> nasModels() {
  std::vector<vlm::Model> out = vlm::Models();
  for (vlm::Model& m : out) devModelFiles(m);
  return out;
}

vlm::Model nasAIModel(const nasAICfg& cfg) { return nasModelFor(cfg, nasAIHardware()); }

// ---- installer and support ----

std::string nasOS() { return "linux"; }

std::string nasArch() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  const std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  // Other machine names pass through unchanged; nasLevel then counts them as a weak CPU.
  return m;
}

vlm::Installer nasInstaller() {
  vlm::Installer inst;
  inst.Dir = settings().dataDir + "/tools/vlm";
  inst.GOOS = nasOS();
  inst.GOARCH = nasArch();
  inst.Logf = [](const std::string& line) { logLine(line); };
  // The file list function holds its own copy of the catalogue, because the installer outlives
  // this call.
  if (auto cat = devCatalogue())
    inst.FileList = [cat = *cat](const vlm::Model& m) { return devFiles(cat, m); };
  // Runs last, so a test can override everything set above.
  if (auto& h = nasTestHooks().installer) h(inst);
  return inst;
}

void nasRemoveOthers(const vlm::Installer& inst, const vlm::Model& m) {
  inst.RemoveOthers(m);
  // The rest applies only with a developer catalogue, whose file names are looked up model by
  // model.
  auto cat = devCatalogue();
  if (!cat) return;
  std::vector<std::string> keep;
  // A file that the chosen model shares with another one must stay.
  for (const vlm::File& f : inst.Files(m)) keep.push_back(f.Name);
  for (const vlm::Model& other : vlm::Models()) {
    if (other.ID == m.ID) continue;
    for (const vlm::File& f : devFiles(*cat, other)) {
      // Only plain names are deleted: one with a slash could lead out of the installer's folder.
      if (!f.Archive.empty() || f.Name.empty() || f.Name.find('/') != std::string::npos ||
          std::find(keep.begin(), keep.end(), f.Name) != keep.end())
        continue;
      const std::string path = inst.Dir + "/" + f.Name;
      if (pathExists(path)) logf("AI 描述（這台）：換成 %s，刪掉舊的 %s", m.Label, f.Name);
      // Removes the file together with its ".ok" and ".part" companions; unlink on an absent one
      // does no harm.
      for (const char* ext : {"", ".ok", ".part"}) ::unlink((path + ext).c_str());
    }
  }
}

std::vector<std::string> nasLibDirs(const std::string& arch, const std::string& root) {
  // Every architecture other than arm64 gets the x86_64 folder name.
  const std::string triple = arch == "arm64" ? "aarch64-linux-gnu" : "x86_64-linux-gnu";
  std::vector<std::string> out;
  for (const std::string& d : {"/lib/" + triple, "/usr/lib/" + triple, std::string("/lib64"), std::string("/usr/lib64"),
                              std::string("/lib"), std::string("/usr/lib"), std::string("/usr/local/lib")})
    out.push_back(root + d);
  return out;
}

nasSupport nasSupportFor(bool docker, const std::string& nas, const std::string& os, const std::string& arch,
                         bool musl, const std::string& root) {
  // The checks run in a fixed order and the first failure is the reason reported. A container
  // passes this one when the NAS name is known.
  if (docker && nas.empty()) return {false, "docker", ""};
  if (!vlm::ServerFile(os, arch, nullptr)) return {false, "arch", os + "/" + arch};
  if (musl) return {false, "musl", ""};
  std::vector<std::string> missing = vlm::LinuxMissing(arch, nasLibDirs(arch, root));
  if (!missing.empty()) {
    std::string d;
    // Joins the missing names with ", " for the detail field.
    for (size_t i = 0; i < missing.size(); ++i) d += (i ? ", " : "") + missing[i];
    return {false, "oldSystem", d};
  }
  return {true, "", ""};
}

nasSupport nasAISupport() {
  if (auto& h = nasTestHooks().support) return h();
  return nasSupportFor(dockerMode(), nativeNAS(), nasOS(), nasArch(), vlm::IsMusl(), "");
}

bool nasAIOn() { return nasAIGet().On && nasAISupport().ok; }

void nasAISetOn(bool on) {
  // Switching off what is already off changes nothing and cancels nothing; switching on always
  // goes through.
  if (!on && !nasAIGet().On) return;
  if (std::string e = nasAIMutate([&](nasAICfg& c) { c.On = on; }); !e.empty())
    logf("AI 描述（這台）：設定寫不進去：%v", e);
  // Reached in both directions, and also after a failed write, which is only logged.
  nasAICancelDownload();
  chans().nasCapWake.tryPush(true);
}

void nasAICancelDownload() {
  std::function<void()> cancel;
  {
    std::lock_guard l(procMu);
    // Copied out and called after the lock is released, so the cancel function may itself lead to
    // code that takes procMu.
    cancel = dlCancel;
  }
  if (cancel) cancel();  // a context's cancel: harmless when called again
}

// ---- the model server ----

void nasStopProc(const std::string& reason) {
  std::shared_ptr<vlm::Proc> p;
  {
    std::lock_guard l(procMu);
    // Emptying the slot under the lock gives the server to exactly one caller; a second one finds
    // nothing and returns.
    p = std::move(proc);
    proc.reset();
    procModel.clear();
  }
  if (!p) return;
  p->Close();
  logf("AI 描述（這台）：關掉模型（%s）", reason);
}

void nasNiceWrap(SpawnSpec& s) {
  // Looked up once per process; without the tool the command runs unchanged.
  static const std::string nice = lookPath("nice");
  if (nice.empty() || s.argv.empty()) return;
  // Puts "nice -n 19" in front, so the server starts at the lowest priority.
  s.argv.insert(s.argv.begin(), {nice, "-n", std::to_string(kNice)});
}

void nasLowPrio(SpawnSpec& s) { nasNiceWrap(s); }

void nasAfterStart(int pid) {
  // Sets the priority on the running process too, which also covers a system without the nice
  // tool. The pid test matters because 0 would mean the calling process. The result is ignored.
  if (pid > 0) (void)::setpriority(PRIO_PROCESS, id_t(pid), kNice);
}

std::shared_ptr<vlm::Proc> nasEnsureProc(const vlm::Model& m, std::string* err) {
  {
    std::lock_guard l(procMu);
    // Reuse does not renew the last-use time; nasslot::touch does that.
    if (proc && proc->Alive() && procModel == m.ID) return proc;
  }
  nasStopProc("換模型");  // a server of another model, or one that exited by itself
  nasSet([](nasLive& s) { s.State = "loading"; });
  const vlm::Installer inst = nasInstaller();
  vlm::StartRequest req;
  req.Server = inst.ServerExe();
  req.Model = inst.Dir + "/" + m.Weights.Name;
  req.MMProj = inst.Dir + "/" + m.MMProj.Name;
  // The only try is with zero GPU layers, so the model runs on the CPU.
  req.GPUTries = {"0"};
  const int logical = int(std::thread::hardware_concurrency());
  // Leaves one logical processor to the rest of the system: 4 give 3 threads, while 1 or an
  // unknown count (0) gives 1.
  req.Threads = logical - 1 < 1 ? 1 : logical - 1;
  req.Context = 4096;
  req.LogFile = inst.Dir + "/llama-server.log";
  req.StartHook = nasLowPrio;
  req.AfterStart = nasAfterStart;
  req.StartTimeout = std::chrono::seconds(600);
  req.Logf = [](const std::string& line) { logLine(line); };
  std::string used;
  // Loading may take up to the 600 s set above, so it runs without procMu; the slot is filled only
  // once the server is up.
  std::shared_ptr<vlm::Proc> p = vlm::StartAuto(req, &used, err);
  if (!p) return nullptr;
  logf("AI 描述（這台）：%s 載入好了（顯示卡層數 %s）", m.Label, used);
  {
    std::lock_guard l(procMu);
    proc = p;
    procModel = m.ID;
    procLast = now();
  }
  nasSet([&](nasLive& s) { s.NGL = used; });
  return p;
}

// ---- leases, pauses, space ----

std::string nasLease(const std::string& path) {
  // Looking and adding share one hold of the mutex, so two writers cannot both get the path. The
  // pair of aiqPruneLocked and aiLeaseAddLocked is used because both expect the mutex to be held.
  std::lock_guard l(aiLeases().mu);
  aiqPruneLocked();
  if (aiLeases().byPath.count(path)) return "";
  return aiLeaseAddLocked(path, "nas");
}

void nasUnlease(const std::string& id, const std::string& path) {
  if (id.empty()) return;
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  // The path entry goes only if it still names this lease: after an expiry another writer may have
  // taken the path, and that lease must stay.
  if (auto it = t.byPath.find(path); it != t.byPath.end() && it->second == id) t.byPath.erase(it);
  t.byId.erase(id);
}

bool nasCPUBusy() {
  const int64_t pct = cpuLoadPct.load();
  // A negative load means there is no reading and counts as not busy; 70 is still fine, 71 is
  // busy.
  return pct >= 0 && pct > 70;
}

void nasAwake(bool on) {
  std::lock_guard l(awakeMu);
  if (on && !awakeRelease) {
    awakeRelease = sysKeepAwake();
    // When no hold could be had, an empty function marks the state as on, so repeated calls do not
    // ask again and the release stays callable.
    if (!awakeRelease) awakeRelease = [] {};
  } else if (!on && awakeRelease) {
    awakeRelease();
    awakeRelease = nullptr;
  }
}

bool nasFreeSpace(uint64_t* free, std::string* err) {
  if (auto& h = nasTestHooks().freeSpace) return h(free, err);
  // Measures the file system of the data folder: blocks open to ordinary users times the fragment
  // size, or the block size when that is 0. 1000 blocks of 4096 give 4096000 bytes.
  struct statvfs v {};
  if (::statvfs(settings().dataDir.c_str(), &v) != 0) {
    *err = "statvfs " + settings().dataDir + ": " + errnoText(errno);
    return false;
  }
  *free = uint64_t(v.f_bavail) * uint64_t(v.f_frsize ? v.f_frsize : v.f_bsize);
  return true;
}

// ---- the slot, as the round sees it ----

namespace nasslot {

void setCancel(std::function<void()> cancel) {
  // A null function clears the entry, after which nasAICancelDownload does nothing.
  std::lock_guard l(procMu);
  dlCancel = std::move(cancel);
}

void touch() {
  std::lock_guard l(procMu);
  procLast = now();
}

// A server is running and its last use is more than `secs` ago.
bool idleFor(int64_t secs) {
  std::lock_guard l(procMu);
  // Strictly more than secs: last used at 1000 with a limit of 60, the server is idle from 1061.
  // An empty slot is never idle.
  return proc && now() - procLast > secs;
}

}  // namespace nasslot

NasTestHooks& nasTestHooks() {
  static NasTestHooks h;
  return h;
}

void nasResetForTest() {
  // The server is closed before the hooks and records are put back to their defaults.
  nasStopProc("關掉了");
  nasTestHooks() = NasTestHooks{};
  {
    std::lock_guard l(hwMu);
    hwRec.reset();
    hwAt = 0;
  }
  nasSet([](nasLive& s) { s = nasLive{}; });
  nasslot::setCancel(nullptr);
  nasAwake(false);
}

}  // namespace th
