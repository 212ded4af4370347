#include "ai/claude.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/http/outclient.h"
#include "base/text.h"
#include "server/config.h"

namespace th {
namespace {

// The wire names of the provider's Messages API, written only here.
constexpr const char* kDefaultBase = "https://api.anthropic.com";
constexpr const char* kMessagesPath = "/v1/messages";
constexpr const char* kKeyHeader = "x-api-key";
constexpr const char* kVersionHeader = "anthropic-version";
constexpr const char* kVersion = "2023-06-01";

constexpr std::chrono::seconds kPerRequest{90};
constexpr std::chrono::milliseconds kRetryPause{500};

std::mutex hooksMu;  // guards the two test hooks
std::string testCA;
std::chrono::milliseconds testCap{0};

int64_t countOf(const Json& usage, const char* name) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(name);
  if (it == usage.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return v > 0 ? int64_t(v) : 0;
}

std::string bodyOf(const ClaudeRequest& r) {
  Json content = Json::array();
  for (const ClaudeBlock& b : r.content) {
    if (b.image)
      content.push_back({{"type", "image"},
                         {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", b64Encode(b.data)}}}});
    else
      content.push_back({{"type", "text"}, {"text", b.data}});
  }
  Json body = {{"model", r.model},
               {"max_tokens", r.maxTokens},
               {"messages", Json::array({Json{{"role", "user"}, {"content", std::move(content)}}})}};
  Json out = Json::object();
  if (!r.effort.empty()) out["effort"] = r.effort;
  if (r.schema) out["format"] = {{"type", "json_schema"}, {"schema", *r.schema}};
  if (!out.empty()) body["output_config"] = std::move(out);
  return body.dump();
}

ClaudeReply replyOf(const std::string& text) {
  ClaudeReply r;
  Json j;
  try {
    j = parseJson(text);
  } catch (const std::exception&) {
    return r;
  }
  if (!j.is_object()) return r;
  if (auto u = j.find("usage"); u != j.end()) {
    r.inputTokens = countOf(*u, "input_tokens");
    r.cacheWriteTokens = countOf(*u, "cache_creation_input_tokens");
    r.cacheReadTokens = countOf(*u, "cache_read_input_tokens");
    r.outputTokens = countOf(*u, "output_tokens");
  }
  if (j.value("type", Json()) != "message") return r;
  if (auto s = j.find("stop_reason"); s != j.end() && s->is_string()) r.stopReason = s->get<std::string>();
  auto c = j.find("content");
  if (c == j.end() || !c->is_array()) return r;
  for (const Json& b : *c) {
    if (!b.is_object() || b.value("type", Json()) != "text") continue;
    auto t = b.find("text");
    if (t != b.end() && t->is_string()) r.texts.push_back(t->get<std::string>());
  }
  r.wellFormed = true;
  return r;
}

ClaudeApiError apiErrorOf(int status, const std::string& text) {
  std::string type, message;
  try {
    Json j = parseJson(text);
    if (j.is_object() && j.contains("error") && j["error"].is_object()) {
      const Json& e = j["error"];
      if (e.contains("type") && e["type"].is_string()) type = e["type"].get<std::string>();
      if (e.contains("message") && e["message"].is_string()) message = e["message"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return ClaudeApiError(status, type, message);
}

bool retryable(int status) { return status == 429 || status >= 500; }

class HttpsClient : public ClaudeClient {
 public:
  HttpsClient(std::string key, std::string base, std::string ca, std::chrono::milliseconds cap)
      : key_(std::move(key)), base_(std::move(base)), ca_(std::move(ca)), cap_(cap) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  ClaudeReply create(const ClaudeRequest& req, std::chrono::steady_clock::time_point deadline) override {
    using namespace std::chrono;
    if (cap_.count() > 0) deadline = std::min(deadline, steady_clock::now() + cap_);
    // The key goes only to an https address, loopback included.
    if (!hasPrefix(toLowerAscii(base_), "https://")) throw ClaudeNetError("messages: the base address is not https");
    http::OutRequest out;
    out.method = "POST";
    out.url = base_ + kMessagesPath;
    out.headers = {{kKeyHeader, key_}, {kVersionHeader, kVersion}, {"content-type", "application/json"}};
    out.body = bodyOf(req);
    out.caFile = ca_;
    for (int attempt = 0;; attempt++) {
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) throw ClaudeNetError("messages: deadline exceeded");
      out.timeout = std::min<milliseconds>(left, kPerRequest);
      bool last = attempt >= 1;
      try {
        http::OutResponse resp = session_.fetch(out);
        if (resp.status >= 200 && resp.status < 300) return replyOf(resp.truncated ? std::string() : resp.body);
        ClaudeApiError e = apiErrorOf(resp.status, resp.body);
        if (last || !retryable(resp.status)) throw e;
      } catch (const http::OutError& e) {
        // The text names the address and libcurl's reason, never a header.
        if (last) throw ClaudeNetError(e.what());
      }
      auto pause = std::min<nanoseconds>(kRetryPause, deadline - steady_clock::now());
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

 private:
  std::string key_, base_, ca_;
  std::chrono::milliseconds cap_;
  http::OutSession session_;  // a round's requests reuse its connection
};

}  // namespace

ClaudeApiError::ClaudeApiError(int st, std::string t, std::string m)
    : ClaudeServiceError(sprintf("messages: HTTP %d %s", st, t)), status(st), type(std::move(t)), message(std::move(m)) {}

std::unique_ptr<ClaudeClient> houseClient(const std::string& key) {
  std::string base = kDefaultBase;
  if (devMode())
    if (const char* b = std::getenv("TARNHOLD_AI_BASE"); b && *b) base = b;
  std::lock_guard l(hooksMu);
  return std::make_unique<HttpsClient>(key, base, testCA, testCap);
}

void claudeSetTestHooks(const std::string& caFile, std::chrono::milliseconds deadlineCap) {
  std::lock_guard l(hooksMu);
  testCA = caFile;
  testCap = deadlineCap;
}

}  // namespace th
