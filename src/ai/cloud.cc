#include "ai/cloud.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "ai/house.h"
#include "ai/inputs.h"
#include "ai/prompts.h"
#include "ai/scope.h"
#include "ai/seams.h"
#include "base/clock.h"
#include "base/text.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "server/lang.h"
#include "server/log.h"
#include "server/seal.h"
#include "server/seamnote.h"
#include "server/timescale.h"

namespace th {

using namespace std::chrono_literals;

namespace {
constexpr const char* kDefaultModel = kHouseDefaultModel;
constexpr ModelPrice kOtherModel{"", 10, 50};
constexpr int kRoundFiles = 20;
constexpr int64_t kSeenSecs = 30 * 24 * 3600;

std::mutex noteMu;  // guards noteText and noteAt
std::string noteText;
int64_t noteAt = 0;

std::mutex pubMu;  // guards pubNoted; released before logging and changing the state
int64_t pubNoted = 0;

std::runtime_error failure(const char* what) { return std::runtime_error(what); }

bool budgetReached(const HouseAI& h) { return h.CapUSD > 0 && h.Spent >= h.CapUSD; }

// The Host header without its port; the whole value when it has none.
std::string hostOnly(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? host : host.substr(1, end - 1);
  }
  size_t colon = host.find(':');
  if (colon == std::string::npos || host.find(':', colon + 1) != std::string::npos) return host;
  return host.substr(0, colon);
}

// The address a request shows the public internet by: its Host when public, else its client.
std::string publicCandidate(const std::string& host, const std::string& client) {
  std::string h = hostOnly(host);
  if (isPublicIPv4(h)) return h;
  if (isPublicIPv4(client)) return client;
  return "";
}

bool parseCaption(const std::string& text, std::string& caption, std::vector<std::string>& tags) {
  Json j;
  try {
    j = parseJson(text);
  } catch (const std::exception&) {
    return false;
  }
  if (!j.is_object()) return false;
  auto c = j.find("caption");
  auto t = j.find("tags");
  if (c == j.end() || !c->is_string() || t == j.end() || !t->is_array()) return false;
  for (const Json& tag : *t) {
    if (!tag.is_string()) return false;
    tags.push_back(tag.get<std::string>());
  }
  caption = c->get<std::string>();
  return true;
}

}  // namespace

ModelPrice captionPrices(std::string_view model) {
  for (const ModelPrice& p : kModelPrices)
    if (p.model == model) return p;
  return kOtherModel;
}

double captionCost(std::string_view model, const ClaudeReply& r) {
  ModelPrice p = captionPrices(model);
  double in = double(r.inputTokens + r.cacheWriteTokens + r.cacheReadTokens);
  return (in * p.inPerM + double(r.outputTokens) * p.outPerM) / 1'000'000;
}

const Json& captionSchema() {
  static const Json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"caption", "tags"}},
      {"properties",
       {{"caption", {{"type", "string"}}}, {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
  return schema;
}

void houseNote(const std::string& note) {
  std::lock_guard l(noteMu);
  noteText = note;
  noteAt = now();
}

Json houseLive() {
  std::lock_guard l(noteMu);
  return Json{{"note", noteText}, {"at", noteAt}};
}

std::string claudeErrCode(const std::exception& e) {
  auto* a = dynamic_cast<const ClaudeApiError*>(&e);
  if (!a) return "net";
  if (a->status == 401) return "badKey";
  if (a->status == 403 || a->status == 404) return "perm";
  if (a->status == 429) return "rate";
  if (a->status == 400 && toLowerText(a->message).find("credit") != std::string::npos) return "credit";
  if (a->status >= 500) return "rate";
  return "fail";
}

std::string claudeErrDetail(const std::exception& e) {
  auto* a = dynamic_cast<const ClaudeApiError*>(&e);
  if (!a) return e.what();
  std::string d = sprintf("%d %s", a->status, a->type);
  if (!a->message.empty()) d += ": " + a->message;
  return d;
}

std::optional<apiErr> houseTestKey(const std::string& key, const std::string& model) {
  ClaudeRequest req;
  req.model = model;
  req.maxTokens = 200;
  req.effort = "low";
  req.content = {ClaudeBlock{false, "Reply with OK."}};
  try {
    houseClient(key)->create(req, std::chrono::steady_clock::now() + 60s);
    return std::nullopt;
  } catch (const ClaudeServiceError& e) {
    std::string detail = claudeErrDetail(e);
    logf("AI 照片說明：測試金鑰失敗（%s）", detail);
    return E("houseKey_" + claudeErrCode(e), detail);
  }
}

HouseDescribed houseDescribe(const std::string& model, const std::string& path, ClaudeClient& client) {
  HouseDescribed out;
  const std::string lang = langForPath(path);
  const std::vector<std::string> kw = householdLangs();
  const std::string name = baseName(path);
  const std::string kind = kindOf(name);
  std::vector<std::string> images;
  std::string text;
  if (kind == "image" || kind == "video") {
    std::string lead;
    if (kind == "image") {
      AiPicture p = houseThumb(path);
      if (!p.error.empty()) return out.err = std::make_exception_ptr(std::runtime_error(p.error)), out;
      images.push_back(std::move(p.jpeg));
    } else {
      AiFrames f = houseVideoFrames(path);
      if (!f.error.empty()) return out.err = std::make_exception_ptr(std::runtime_error(f.error)), out;
      lead = videoLead(lang, int(f.frames.size()), f.duration);
      images = std::move(f.frames);
    }
    text = capPromptFor(lang, kw, lead);
  } else {
    std::string excerpt = aiDocExcerpt(path, 6000);
    if (excerpt.empty()) return out.err = std::make_exception_ptr(failure("no text")), out;
    text = docPromptFor(lang, name, kw) + "\n\n<document>\n" + excerpt + "\n</document>";
  }

  ClaudeRequest req;
  req.model = model;
  req.maxTokens = 2000;
  req.effort = "low";
  req.schema = captionSchema();
  for (std::string& img : images) req.content.push_back(ClaudeBlock{true, std::move(img)});
  req.content.push_back(ClaudeBlock{false, std::move(text)});
  ClaudeReply reply;
  try {
    reply = client.create(req, std::chrono::steady_clock::now() + 120s);
  } catch (const ClaudeServiceError&) {
    out.err = std::current_exception();
    return out;
  }
  out.cost = captionCost(model, reply);
  if (reply.stopReason == "refusal") return out.err = std::make_exception_ptr(failure("refusal")), out;
  std::string joined;
  for (const std::string& t : reply.texts) joined += t;
  std::string caption;
  std::vector<std::string> tags;
  if (!parseCaption(joined, caption, tags) || trimSpace(caption).empty())
    return out.err = std::make_exception_ptr(failure("bad reply")), out;
  out.caption = cutRunes(trimSpace(caption), 150);
  std::string all;
  for (size_t i = 0; i < tags.size(); i++) all += (i ? " " : "") + tags[i];
  out.tags = runeCount(all) > 300 ? cutRunes(all, 300) : all;
  return out;
}

std::chrono::seconds houseRound() {
  const HouseAI h = houseGet();
  if (h.Key.empty()) return houseNote("noKey"), 600s;
  if (!h.On) return houseNote("off"), 600s;
  if (h.Err == "badKey" || h.Err == "perm" || h.Err == "credit") return houseNote("error"), 600s;
  if (budgetReached(h)) {
    houseNote("cap");
    if (h.Err == "cap") return 3600s;
    houseMutate([](HouseAI& x) { x.Err = "cap"; });
    logf("AI 照片說明：本月已用到上限 US$%s，下個月再繼續", fmt::format("{:.2f}", h.CapUSD));
    return 3600s;
  }
  const std::string key = vaultOpen(h.Key);
  if (key.empty()) {
    houseMutate([](HouseAI& x) { x.Err = "badKey"; });
    return 600s;
  }
  if (houseScopes().allowed.empty()) return houseNote("noFolders"), 600s;

  houseEnsureIndexed([] { houseNote("indexing"); });

  const std::vector<std::string> files = housePending(kRoundFiles, h.Docs).paths;
  if (files.empty()) return houseNote("idle"), 180s;

  houseNote("working");
  const std::string model = h.Model.empty() ? kDefaultModel : h.Model;
  std::unique_ptr<ClaudeClient> client = houseClient(key);
  for (const std::string& file : files) {
    const HouseAI cur = houseGet();
    if (!cur.On || cur.Key != h.Key || budgetReached(cur)) return 60s;
    HouseDescribed d = houseDescribe(model, file, *client);
    if (!d.err) {
      houseSaveCaption(file, d.caption, d.tags, false);
      houseMutate([&](HouseAI& x) {
        x.Spent += d.cost;
        x.Done += 1;
        if (x.Err == "rate" || x.Err == "net" || x.Err == "fail") x.Err.clear();
      });
      continue;
    }
    try {
      std::rethrow_exception(d.err);
    } catch (const ClaudeServiceError& e) {
      const std::string code = claudeErrCode(e);
      houseMutate([&](HouseAI& x) {
        x.Spent += d.cost;
        x.Err = code;
      });
      logf("AI 照片說明：%s（%s）", code, claudeErrDetail(e));
      if (code == "rate" || code == "net") return 120s;
      if (code != "fail") return 600s;
    } catch (const std::exception&) {
    }
    houseSaveCaption(file, "", "", true);
    houseMutate([&](HouseAI& x) { x.Spent += d.cost; });
  }
  return 1s;
}

void houseWorker() {
  seamNote("houseWorker");  // the start-order check sees that the server started it
  for (;;) {
    std::chrono::seconds d;
    try {
      d = houseRound();
    } catch (const std::exception& e) {
      logf("錯誤：%v", e.what());
      d = 60s;
    }
    captionWait(chans().houseCapWake, d);
  }
}

void captionWait(BoundedQueue<bool>& wake, std::chrono::seconds d) {
  const int64_t until = clock().nowNanos() + scaledNanos(int64_t(d.count()) * 1'000'000'000);
  // Short real-time slices, so that a wake-up is seen soon and a test clock still ends the wait.
  while (clock().nowNanos() < until) {
    if (wake.size() > 0) {
      wake.pop();
      return;
    }
    std::this_thread::sleep_for(250ms);
  }
}

bool isPublicIPv4(std::string_view text) {
  std::string s(text);
  uint32_t a;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a = ntohl(v4.s_addr);
  } else if (inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    a = (uint32_t(v6.s6_addr[12]) << 24) | (uint32_t(v6.s6_addr[13]) << 16) | (uint32_t(v6.s6_addr[14]) << 8) |
        v6.s6_addr[15];
  } else {
    return false;
  }
  auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||  // private
           in(0x7F000000, 8) || in(0xA9FE0000, 16) || a == 0 ||              // loopback, link-local, unspecified
           in(0xE0000000, 4) || in(0x64400000, 10) || in(0xC6120000, 15));   // multicast, shared, benchmarking
}

std::vector<std::string> publicIfaceIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    else if (i->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    if (isPublicIPv4(buf)) out.push_back(buf);
  }
  freeifaddrs(list);
  return out;
}

void notePublicAccess(const std::string& host, const std::string& address) {
  const std::string ip = publicCandidate(host, address);
  if (ip.empty()) return;
  const int64_t t = now();
  {
    std::lock_guard l(pubMu);
    if (pubNoted != 0 && t - pubNoted < 3600) return;
    pubNoted = t;
  }
  logf("注意：有連線從公開網路進來（%s）。這台電腦可能曝露在網路上", ip);
  try {
    houseMutate([&](HouseAI& h) {
      h.PubAt = t;
      h.PubIP = ip;
    });
  } catch (const std::exception& e) {
    logf("錯誤：%v", e.what());
  }
}

std::vector<Exposure> houseExposure(const std::string& host, const std::string& client) {
  std::vector<Exposure> out;
  if (std::string ip = publicCandidate(host, client); !ip.empty()) out.push_back({"now", ip});
  for (std::string& ip : publicIfaceIPs()) out.push_back({"iface", std::move(ip)});
  const HouseAI h = houseGet();
  if (h.PubAt > 0 && now() - h.PubAt < kSeenSecs && isPublicIPv4(h.PubIP)) out.push_back({"seen", h.PubIP, h.PubAt});
  return out;
}

void houseCloudResetForTest() {
  {
    std::lock_guard l(pubMu);
    pubNoted = 0;
  }
  std::lock_guard l(noteMu);
  noteText.clear();
  noteAt = 0;
}

}  // namespace th
