#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ai/aiset.h"
#include "base/json.h"
#include "household/records.h"

// Each person's own assistant: their settings, the photos their browser may caption with
// their own provider account, the retrieval context of a question and the history of their
// questions. The server never calls the model for it and never holds the person's provider
// key: no route takes one, and one left in the state by an old version is wiped at start.
namespace th {

inline constexpr const char* kAIAnswerModel = "claude-sonnet-5-5";
inline constexpr const char* kAICaptionModel = "claude-haiku-5-5";

// The provider's messages endpoint the clients send to; in developer mode a non-empty
// TARNHOLD_AI_URL replaces it.
std::string aiURL();
// The fixed prompts the clients use: a photo's caption and tags, and a question's queries.
const char* aiCaptionPrompt();
const char* aiKeywordsPrompt();
// The fixed system prompt of an answer.
const char* aiSystemPrompt();

struct State;
// The person's record in the state ("ai"); a zero record when there is none.
AISet aiRecordOf(const State& s, const std::string& person);
// Writes the person's record into the state (inside mutate), keeping keys of later versions.
void aiPutRecord(State& s, const std::string& person, const AISet& rec);

// The record of the device's person (a zero record when there is none) and the household
// switch, copied under the state lock.
std::pair<AISet, bool> aiGet(const Device& d);
// Applies the keys of `body` the settings route takes ("folders" resolved first; the first
// folder the device may not read fails with its error and nothing is saved). Throws aiOff
// for "enabled" true while the household switch is off.
void aiSave(const Device& d, const Json& body);
// The record when the assistant may run for the device; throws aiOff, aiDisabled or
// aiNoFolders.
AISet aiReady(const Device& d);
// The stored folders the device may still read, as stored.
std::vector<std::string> aiScopes(const Device& d, const AISet& rec);
// The folders the person may choose: [{"kind", "path", "name"}...].
Json aiFolderChoices(const Device& d);
// The assistant view of the settings routes.
Json aiPublic(const Device& d);
// Index entries of photos without a caption inside one of the scopes (index read lock held
// for the walk), in no fixed order.
std::vector<std::string> pendingPhotos(const std::vector<std::string>& scopes);
// Up to n pending photos (n below 1, or not below the count: all) and the full count.
std::pair<std::vector<std::string>, size_t> aiPending(const Device& d, double n);
// Stores a caption made in the person's browser on a photo of the scopes.
void aiSaveCaption(const Device& d, const std::string& path, const std::string& caption, const std::string& tags);
// Removes provider keys an old version stored: "secret.key" and any key in the settings.
void aiWipeStoredKeys();

// One numbered file of a context.
struct Source {
  int64_t N = 0;
  std::string Path, Name, Kind, Dir;
  template <class V> void visit(V& v) { v("n", N); v("path", Path); v("name", Name); v("kind", Kind); v("dir", Dir); }
};
// A PDF handed to the model whole.
struct aiDoc {
  int64_t N = 0;
  std::string Title, Data;  // Data: the file in standard base64
  template <class V> void visit(V& v) { v("n", N); v("title", Title); v("data", Data); }
};
// One question and its answer.
struct QA {
  std::string Q, A;
  std::vector<Source> Sources;
  int64_t At = 0;  // Unix seconds, set by the server
  template <class V> void visit(V& v) { v("q", Q); v("a", A); v("sources", Sources, kEmptyArray); v("at", At); }
};

inline constexpr size_t kCtxHits = 12;
inline constexpr size_t kCtxBudget = 60000;     // bytes of document text in one context
inline constexpr size_t kCtxBlockText = 12000;  // bytes of document text in one block
inline constexpr int64_t kCtxPdfMax = 6291456;  // attached PDFs are below this size
inline constexpr size_t kCtxPdfs = 2;

// The reply of the context route: {"system", "model", "text", "docs", "sources"}. Throws the
// errors of aiReady, and badAction for a blank question.
Json aiContext(const Device& d, const std::string& question, const std::vector<std::string>& queries);

inline constexpr size_t kHistKeep = 50;
inline constexpr size_t kHistQ = 4000, kHistA = 40000, kHistSources = 20;

// "<data>/ai/<person key with '@', '/' and '\' as '_'>.json".
std::string histFile(const std::string& person);
// The person's entries, oldest first; empty for a missing or broken file.
std::vector<QA> loadHistory(const std::string& person);
// Appends the entry, keeping the newest 50, in one hold of the history mutex. A failed write
// throws and leaves the old file as it was.
void saveHistory(const std::string& person, const QA& entry);
void clearHistory(const std::string& person);
// Checks and stores one entry of the route's body. Throws the errors of aiReady, badAction,
// or the write's error.
void addHistory(const Device& d, const Json& body);

// Tests only: each search the context runs is reported here first (nullptr: none).
void aiSetSearchHook(void (*hook)(const std::string& query));

}  // namespace th
