#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/spawn.h"
#include "vlm/install.h"
#include "vlm/server.h"

// The on-box captioner: a small vision-language model on this machine describes the
// household's waiting files in rounds. Its settings file "nasai.json", its live status, the
// hardware record and model choice, the support check, the model server's slot, and the
// "media is playing" test that the thumbnail warming shares.
//
// Four mutexes, none held while another is taken, except settings → hardware inside a change
// function of nasAIMutate that asks for the model choice:
//   the settings lock (read-change-write of "nasai.json"),
//   the hardware lock (the 10-minute record, held while fillSysInfo runs),
//   the live lock (nasLive),
//   the process lock (running server, its model ID, last use, download cancel).
// No lock is held while a model server closes or a download runs.
namespace th {

struct SysInfo;

// "nasai.json" in the data folder.
struct nasAICfg {
  bool On = false;
  std::string Model;      // "2b", "4b", "8b"; empty: automatic
  std::string Confirmed;  // model whose speed is accepted
  double TestSec = 0;     // negative: a first, provisional slow measurement
  std::string TestModel;
  int64_t TestAt = 0;
  int Done = 0;
  int64_t Last = 0;
};
// The file's form: two-space indentation, empty fields left out as the file keeps them.
std::string nasAICfgText(const nasAICfg& c);
// Each key of the right type is taken, anything else keeps its default; text that is not a
// JSON object gives the defaults.
nasAICfg nasAICfgParse(std::string_view text);

// Reads "nasai.json" anew under the settings lock (the defaults when missing or broken).
nasAICfg nasAIGet();
// Read, change, write under the settings lock; the write error's text, "" when written.
std::string nasAIMutate(const std::function<void(nasAICfg&)>& change);

// The live status, in memory only.
struct nasLive {
  std::string State = "off";
  std::string Err;
  int64_t Have = 0, Total = 0;
  double Sec = 0;
  int Session = 0;
  std::string NGL;
  int Pending = 0;
  template <class V> void visit(V& v) {
    v("state", State); v("err", Err, kOmitEmpty); v("have", Have); v("total", Total); v("sec", Sec);
    v("session", Session); v("ngl", NGL, kOmitEmpty); v("pending", Pending);
  }
};
void nasSet(const std::function<void(nasLive&)>& change);  // under the live lock
nasLive nasLiveGet();                                       // a copy

// What the machine offers a model.
struct nasHWInfo {
  uint64_t RAM = 0;  // bytes; 0 unknown
  std::string CPU;
  int Cores = 1;
  std::string GPU, Kind;  // no graphics adapter is recognised on Linux
  std::string Level;      // "low" or "weak"
  std::vector<std::string> Why;  // "ram", "weakCpu", "noGpu" in this order
  template <class V> void visit(V& v) {
    v("ram", RAM); v("cpu", CPU); v("cores", Cores); v("gpu", GPU); v("kind", Kind); v("level", Level);
    v("why", Why, kEmptyArray);
  }
};
// The record from the host's system information (RAM, CPU, Cores) with its level.
nasHWInfo nasHWFrom(const SysInfo& s, int logical, const std::string& os, const std::string& arch);
// The record, made again when older than 10 minutes (replaceable clock), under the hardware lock.
nasHWInfo nasAIHardware();
// Appends the reasons to hw.Why and returns the level.
std::string nasLevel(nasHWInfo& hw, const std::string& os, const std::string& arch);
// Which model IDs a machine with this much memory may run (0: unknown memory).
bool nasModelAllowed(const std::string& id, uint64_t ram);
// The model to use: the admin's choice when allowed, else "2b" on a "low" machine and "4b" on
// any other (the hardware record is asked).
vlm::Model nasAIModel(const nasAICfg& cfg);
// The same for a given hardware record.
vlm::Model nasModelFor(const nasAICfg& cfg, const nasHWInfo& hw);
// The catalogue's models in their order, with the test catalogue's files when one is named.
std::vector<vlm::Model> nasModels();

// The running system as the installer names it: "linux" and "amd64", "arm64" or the machine name.
std::string nasOS();
std::string nasArch();
// "tools/vlm" in the data folder for this system, logging through logf. In developer mode a
// test catalogue named by TARNHOLD_VLM_CATALOG replaces the file lists.
vlm::Installer nasInstaller();
// The installer's RemoveOthers, and with a test catalogue the other models' files it names.
void nasRemoveOthers(const vlm::Installer& inst, const vlm::Model& m);

struct nasSupport {
  bool ok = false;
  std::string reason, detail;
};
nasSupport nasAISupport();
// The check over given facts: container mode, the native NAS, the system, the musl test and
// the folder the seven library folders lie under ("" for the root).
nasSupport nasSupportFor(bool docker, const std::string& nas, const std::string& os, const std::string& arch,
                         bool musl, const std::string& root);
// The library folders searched, in order, under root.
std::vector<std::string> nasLibDirs(const std::string& arch, const std::string& root);

bool nasAIOn();                // switched on and supported
void nasAISetOn(bool on);      // also cancels a download and wakes the worker
void nasAICancelDownload();
void nasStopProc(const std::string& reason);
void nasAwake(bool on);
// The CPU sample is known and above 70 percent.
bool nasCPUBusy();

struct nasDescribed {
  std::string caption, tags;
  double sec = 0;
  std::string err;  // "" on success; "empty" and "no input" mark the file failed
};
nasDescribed nasDescribe(vlm::Proc& server, const std::string& path);

std::string nasLease(const std::string& path);  // "" when another writer holds the file
void nasUnlease(const std::string& id, const std::string& path);

// The running server for m, started (and anything else stopped) when needed.
std::shared_ptr<vlm::Proc> nasEnsureProc(const vlm::Model& m, std::string* err);
// "nice -n 19" in front of the command when nice is on the search path.
void nasNiceWrap(SpawnSpec& s);
void nasLowPrio(SpawnSpec& s);
// Priority 19 for the process; the result is ignored.
void nasAfterStart(int pid);

// Bytes free to unprivileged users on the data folder's file system; false with the error's
// text when the query fails.
bool nasFreeSpace(uint64_t* free, std::string* err);

// The round's view of the process slot.
namespace nasslot {
void setCancel(std::function<void()> cancel);  // the download's cancel function, or none
void touch();                                   // the server was used now
bool idleFor(int64_t secs);                     // a server runs, unused for more than secs
}  // namespace nasslot

// One round; the delay before the next.
std::chrono::seconds nasAIRound();

// Tests replace what lies outside the captioner.
struct NasTestHooks {
  std::function<nasHWInfo()> hardware;
  std::function<nasSupport()> support;
  std::function<bool()> playing;
  std::function<bool(uint64_t* free, std::string* err)> freeSpace;
  std::function<void(vlm::Installer&)> installer;  // adjusts the installer nasInstaller made
  std::function<nasDescribed(vlm::Proc&, const std::string&)> describe;
};
NasTestHooks& nasTestHooks();
// Tests only: the server stopped, the live status "off", the hardware record forgotten, the
// hooks cleared.
void nasResetForTest();

}  // namespace th
