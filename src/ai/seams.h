#pragma once
#include <string>
#include <vector>

// Start-up services of AI captions and assistant that the server start calls. Those not built yet
// only note that they were called.
namespace th {

// Task: household caption worker (ai/cloud.cc).
void houseWorker();
// Task: on-box caption worker.
void nasAIWorker();
// Task: wipes stored keys that are no longer wanted.
void aiWipeStoredKeys();
// Notes a request that came from a public address (the exposure watch, ai/cloud.cc): a log
// line and the address in the household AI settings, at most once an hour; never refuses.
void notePublicAccess(const std::string& host, const std::string& address);

// Stores a device-written caption and tags in the file's search-index entry (adding an entry
// for a file the index does not know yet) and marks the index changed; the caller saves it.
// 1 when stored, 0 when the entry keeps a caption written by a person or by the server, -1
// when the path is not a regular file. Takes the index lock itself.
int aiBackupSet(const std::string& path, const std::string& caption, const std::string& tags,
                const std::string& writer);
struct AiBackupCall {
  std::string path, caption, tags, writer;
  int result = 0;
};
// Every aiBackupSet call so far, oldest first (tests).
std::vector<AiBackupCall> aiBackupSetCalls();
void aiBackupSetCallsReset();

// Adds n stored captions to a writer's record in the writers' register (writer id, display
// name, writer label "kind[:model]"). Until the register is built it only records the call.
void aiDevNote(const std::string& id, const std::string& name, const std::string& label, int n);
struct AiDevNoteCall {
  std::string id, name, label;
  int n = 0;
};
// Every aiDevNote call so far, oldest first (tests).
std::vector<AiDevNoteCall> aiDevNoteCalls();
void aiDevNoteCallsReset();

// Someone is watching: a fragmented-MP4 stream runs, or an HLS session was touched within
// the last 60 s. Background work waits while it holds.
bool nasPlaying();

}  // namespace th
