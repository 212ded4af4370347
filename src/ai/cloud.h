#pragma once
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/claude.h"
#include "base/json.h"
#include "server/config.h"
#include "server/errors.h"

// The cloud captioner: the household's photos, videos and documents described with the
// household key, within the monthly budget; and the exposure guard that keeps the key unused
// while the server looks reachable from the public internet.
namespace th {

// The model the household captioner asks when the owner named none.
inline constexpr const char* kHouseDefaultModel = "claude-haiku-5-5";

// US dollars per million input and output tokens of the model; unknown models cost 10 and 50.
ModelPrice captionPrices(std::string_view model);
// The cost of one answered request in US dollars.
double captionCost(std::string_view model, const ClaudeReply& r);
// The JSON schema of the caption reply: {"caption": string, "tags": [string]}.
const Json& captionSchema();

// The live note of the captioner: "noKey", "off", "error", "cap", "noFolders", "indexing",
// "idle" or "working" with the Unix seconds it was set; empty until the first round.
void houseNote(const std::string& note);
Json houseLive();  // {"note", "at"}

// "net", "badKey", "perm", "rate", "credit" or "fail" for a provider call's error.
std::string claudeErrCode(const std::exception& e);
// "<status> <type>[: <message>]" for an API error of the provider, else the error's text.
std::string claudeErrDetail(const std::exception& e);

// Sends "Reply with OK." to the model under the key; the apiErr "houseKey_<code>" with the
// detail as its parameter when that fails (logged), nothing when it worked.
std::optional<apiErr> houseTestKey(const std::string& key, const std::string& model);

struct HouseDescribed {
  std::string caption, tags;
  std::exception_ptr err;  // a ClaudeServiceError, or a runtime_error naming what went wrong
  double cost = 0;         // US dollars of an answered request, also on most errors
};
// One caption request for the file through the client (120 s deadline).
HouseDescribed houseDescribe(const std::string& model, const std::string& path, ClaudeClient& client);

// One round of the worker: settings, budget, scopes, up to 20 waiting files; the delay before
// the next round (not yet scaled by the developer time scale).
std::chrono::seconds houseRound();
// The worker: a round at once, then one each time the delay passes or the index wakes it.
// Never returns. (Declared in ai/seams.h for the server start.)
// The caption workers' pause between rounds: the delay (time-scaled, on the replaceable clock)
// or the first wake-up on the channel, whichever comes first; the wake-up is taken.
void captionWait(BoundedQueue<bool>& wake, std::chrono::seconds d);

// The text is an IPv4 address (an IPv4-mapped IPv6 one counts) outside the private, loopback,
// link-local, unspecified, multicast, shared (100.64.0.0/10) and benchmarking (198.18.0.0/15)
// ranges. Documentation ranges count as public here. The peer stack's own test in
// base/libp2p/publicaddr.h is stricter and is a different rule; neither uses the other.
bool isPublicIPv4(std::string_view text);
// The public IPv4 addresses of the interfaces that are up and not loopback, in interface order.
std::vector<std::string> publicIfaceIPs();

struct Exposure {
  std::string code;  // "now", "iface" or "seen"
  std::string ip;
  int64_t at = 0;
  template <class V> void visit(V& v) { v("code", code); v("ip", ip); v("at", at, kOmitEmpty); }
};
// The signs that the server is reachable from the public internet: "now" for this request,
// "iface" per public interface address, "seen" for a public connection within 30 days.
std::vector<Exposure> houseExposure(const std::string& host, const std::string& client);

// Tests only: forgets the last public connection noted and the live note.
void houseCloudResetForTest();

}  // namespace th
