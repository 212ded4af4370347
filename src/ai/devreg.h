#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/json.h"

// The writers' register "aidevs.json" in the data folder: how many captions each writer (a
// device's ID, "claude", "nas") has stored, and when it last wrote. Kept in memory once read;
// the file is written 60 s after the first note of a quiet spell, and at an orderly stop.
namespace th {

struct aiDevStat {
  std::string Name;   // the PC's name, else the device name; "Claude"; the on-box product name
  std::string Kind;   // the label's part before the colon
  std::string Model;  // the label's part after the colon
  int64_t N = 0;      // captions stored, in all
  int64_t Last = 0;   // Unix seconds of the last note
  template <class V> void visit(V& v) {
    v("name", Name); v("kind", Kind); v("model", Model, kOmitEmpty); v("n", N); v("last", Last);
  }
};

// The register and its flags. The mutex is taken with no other lock held; the file is
// written outside it.
struct AiDevRegister {
  std::mutex mu;
  std::map<std::string, aiDevStat> devs;  // guarded by mu
  bool loaded = false;                    // guarded by mu
  bool pending = false;                   // a save is scheduled; guarded by mu
};
AiDevRegister& aiDevs();

// Adds n stored captions to a writer's record (nothing for n <= 0 or an empty id); the name
// is replaced only when given; the label "kind[:model]" sets kind and model. Schedules one
// save 60 s later while none is pending.
void aiDevNote(const std::string& id, const std::string& name, const std::string& label, int n);
// The register for display: {"id", "name", "kind", "model", "n", "last"} per writer, "model"
// always present, the most recent "last" first.
Json aiDevList();
// Reads the file once (the register mutex held); a missing or broken file starts empty.
void aiDevsLoadLocked();
// Writes the register (compact JSON, mode 0600) and clears the pending flag.
void aiDevsSave();
// Writes the register when a save is pending (the orderly stop's hook).
void aiDevsSavePending();

// Tests only: forgets the register as a restart does, without writing it.
void aiDevsResetForTest();

}  // namespace th
