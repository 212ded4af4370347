#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// A client of the cloud model provider's Messages API: one non-streaming message at a time
// over HTTPS with certificate and host-name verification, at most one retry, 90 s per
// request and the caller's deadline on every transfer. The key travels only in its request
// header and never appears in an error text.
namespace th {

// The prefix every API key of the provider starts with (7 characters).
inline constexpr std::string_view kClaudeKeyPrefix = "sk-ant-";

// One content block of the user message: a JPEG image (raw bytes, sent as standard base64)
// or a text.
struct ClaudeBlock {
  bool image = false;
  std::string data;
};

struct ClaudeRequest {
  std::string model;
  int maxTokens = 0;
  std::vector<ClaudeBlock> content;
  std::string effort;         // "" sends none
  std::optional<Json> schema;  // the JSON-schema output format, when set
};

struct ClaudeReply {
  std::vector<std::string> texts;  // the text blocks in order
  std::string stopReason;
  // The usage counts; missing or negative ones read as 0.
  int64_t inputTokens = 0, cacheWriteTokens = 0, cacheReadTokens = 0, outputTokens = 0;
  bool wellFormed = false;  // the body was a message; false leaves everything above empty
};

// A failure of the service: the provider's API error, a transport failure or a passed deadline.
struct ClaudeServiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The provider answered with an error status.
struct ClaudeApiError : ClaudeServiceError {
  int status;
  std::string type, message;
  ClaudeApiError(int st, std::string t, std::string m);
};
// No usable HTTP reply: resolve, connect, TLS, reset, time-out, a refused base address.
struct ClaudeNetError : ClaudeServiceError {
  using ClaudeServiceError::ClaudeServiceError;
};

class ClaudeClient {
 public:
  virtual ~ClaudeClient() = default;
  // Sends the message; throws ClaudeApiError or ClaudeNetError. `deadline` bounds the whole
  // call, the retry and its pause included.
  virtual ClaudeReply create(const ClaudeRequest& req, std::chrono::steady_clock::time_point deadline) = 0;
};

// A client for the plain key. The base address is the provider's public one; in developer
// mode TARNHOLD_AI_BASE replaces it (read here, at each creation). A base that is not https
// makes every call fail as a transport failure.
std::unique_ptr<ClaudeClient> houseClient(const std::string& key);

// Tests only: the CA file every later client trusts instead of the system store ("" restores
// the default) and a bound on every caller's deadline (0: none).
void claudeSetTestHooks(const std::string& caFile, std::chrono::milliseconds deadlineCap);

}  // namespace th
