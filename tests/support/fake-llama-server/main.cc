// A stand-in for llama.cpp's llama-server in tests: the command-line options the installer's
// client passes, "/health" with its loading phase and "/v1/chat/completions" in the published
// reply shape. It checks each chat request, records it and its own start (arguments, library
// path, nice value, open descriptors) beside itself, and behaves as "fake-llama.json" beside
// it says: {"loadMs", "exitAfterMs", "neverReady", "healthGarbage", "contents": [...],
// "latencyMs", "status", "hang", "replyBytes", "failNgl"}, read again for each chat request.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/codec.h"

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

// Folder of the executable without a trailing slash. main sets it before the first loadMode(), and
// the config, the record and the request log are all found through it.
std::string dir;
// The last config that parsed as an object. Requests are served one at a time on the main thread,
// and the exit timer works on its own copy of its delay, so no lock is needed.
json mode = json::object();
// Counts full completions and picks the next entry of "contents".
size_t served = 0;

// A missing file reads as "", which loadMode() then ignores as invalid JSON.
std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void reply(int fd, int status, const std::string& body) {
  const char* text = status == 200 ? "OK" : status == 503 ? "Service Unavailable" : status == 400 ? "Bad Request" : "Error";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + text +
                    "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  // write() may take part of the data, so the loop goes on from where it stopped.
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Returns "" for an acceptable request, else the text for the 400 reply. The size of the message
// list is checked before its two entries are indexed.
std::string problem(const json& req) {
  if (!req.is_object()) return "body is not a JSON object";
  if (!req.contains("messages") || !req["messages"].is_array() || req["messages"].size() != 2) return "want two messages";
  const json& sys = req["messages"][0];
  const json& user = req["messages"][1];
  if (sys.value("role", "") != "system" || !sys["content"].is_string()) return "first message is not the system prompt";
  if (user.value("role", "") != "user") return "second message is not the user's";
  // value() returns a copy, which the reference keeps alive. A missing key gives null, which fails
  // the is_object() test below.
  const json& rf = req.value("response_format", json());
  if (!rf.is_object() || rf.value("type", "") != "json_schema" || !rf.contains("json_schema") ||
      rf["json_schema"].value("name", "") != "caption" || !rf["json_schema"].contains("schema"))
    return "response_format is not the caption schema";
  if (user["content"].is_array()) {
    int images = 0;
    for (auto& item : user["content"]) {
      // Text items are passed over and not counted, so a list holding nothing but text ends with
      // images at 0 and is refused below. Plain string content skips the image checks altogether.
      if (item.value("type", "") != "image_url") continue;
      ++images;
      std::string url = item["image_url"].value("url", "");
      const std::string pre = "data:image/jpeg;base64,";
      if (url.rfind(pre, 0) != 0) return "image is not a JPEG data URL";
      auto bytes = th::b64Decode(url.substr(pre.size()));
      // JPEG data starts with FF D8. The casts matter where char is signed: 0xFF would otherwise
      // compare as -1 and not match.
      if (!bytes || bytes->size() < 3 || (unsigned char)(*bytes)[0] != 0xFF || (unsigned char)(*bytes)[1] != 0xD8)
        return "image does not decode to a JPEG";
    }
    if (images < 1 || images > 3) return "want 1 to 3 images";
  } else if (!user["content"].is_string()) {
    return "user content is neither a list nor a string";
  }
  return "";
}

void loadMode() {
  // With exceptions off, bad JSON gives a discarded value that is no object, so the earlier mode
  // stays in force. A good file replaces the mode whole: keys it leaves out go back to their
  // defaults.
  if (auto m = json::parse(readAll(dir + "/fake-llama.json"), nullptr, false); m.is_object()) mode = m;
}

void serveChat(int fd, const std::string& body) {
  loadMode();
  json req = json::parse(body, nullptr, false);
  // Logged before any check or delay, so refused and hanging requests show up in the file too.
  std::ofstream(dir + "/fake-llama.requests.jsonl", std::ios::app) << body << "\n";
  if (std::string why = problem(req); !why.empty()) {
    reply(fd, 400, json{{"error", {{"code", 400}, {"message", why}, {"type", "invalid_request_error"}}}}.dump());
    return;
  }
  // This blocks the one serving thread for good, so later connections, health checks included, get
  // no answer either.
  if (mode.value("hang", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (int ms = mode.value("latencyMs", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // The delay above applies to these failures as well. The body is 404 bytes of padded x's, which
  // is not JSON.
  if (int st = mode.value("status", 200); st != 200) {
    reply(fd, st, "  " + std::string(400, 'x') + "  ");
    return;
  }
  // A value of 1000 sends a 200 reply with 1000 spaces: correct HTTP, but no JSON inside.
  if (size_t n = mode.value("replyBytes", 0); n > 0) {
    reply(fd, 200, std::string(n, ' '));
    return;
  }
  json choices = json::array();
  const json& contents = mode.value("contents", json::array());
  if (!contents.empty()) {
    // The entries repeat in a cycle: with three of them and served at 4, index 1 is used. A null
    // entry leaves "choices" empty, yet still counts as served.
    const json& c = contents[served % contents.size()];
    if (!c.is_null())
      choices.push_back({{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", c}}},
                         {"finish_reason", "stop"}});
  } else {
    choices.push_back({{"index", 0},
                       {"message", {{"role", "assistant"}, {"content", R"({"caption":"A dog.","keywords":["dog"]})"}}},
                       {"finish_reason", "stop"}});
  }
  // Raised before the id is built, so the first is chatcmpl-1. The early returns above skip this,
  // so a failed request uses up no entry of "contents".
  ++served;
  json out = {{"id", "chatcmpl-" + std::to_string(served)},
              {"object", "chat.completion"},
              {"created", long(std::time(nullptr))},
              {"model", "fake"},
              {"choices", choices},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  reply(fd, 200, out.dump());
}

}  // namespace

int main(int argc, char** argv) {
  const std::set<std::string> opts = {"-m", "--mmproj", "--host", "--port", "-c", "-ngl", "--parallel", "-t"};
  std::string host = "127.0.0.1";
  int port = 8080;
  json args = json::array();
  std::string ngl;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a known option in last place is refused like an unknown one.
    // This exit comes before the start record is written.
    if (!opts.count(a) || i + 1 >= argc) {
      std::fprintf(stderr, "error: invalid argument: %s\n", a.c_str());
      return 1;
    }
    std::string v = argv[++i];
    args.push_back(a);
    args.push_back(v);
    if (a == "--host") host = v;
    if (a == "--port") port = std::atoi(v.c_str());
    if (a == "-ngl") ngl = v;
  }
  std::string self = argv[0];
  // /a/b/prog gives /a/b, and a bare program name gives the current folder.
  dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  loadMode();
  if (auto m = json::parse(readAll(dir + "/fake-llama.json"), nullptr, false); m.is_object()) mode = m;

  // ngl is text, so the config has to hold "99" and not the number 99 to match. Exiting here
  // leaves the record of an earlier start untouched.
  if (mode.contains("failNgl") && mode["failNgl"] == ngl) {
    std::fprintf(stderr, "error: out of device memory for %s layers\n", ngl.c_str());
    return 1;
  }
  // Listed before the listening socket is opened, so that socket does not appear among the
  // descriptors. The handle used to read the folder is left out as well.
  json fds = json::array();
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int n = std::atoi(e->d_name);
      if (n == own) continue;
      char target[512] = {};
      // readlink() adds no terminating zero, so the string is built from the returned length.
      ssize_t len = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
      fds.push_back({{"fd", n}, {"target", len > 0 ? std::string(target, size_t(len)) : ""}});
    }
    ::closedir(d);
  }
  char cwd[4096] = {};
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  json rec = {{"args", args},
              {"ld", ld ? ld : ""},
              {"nice", getpriority(PRIO_PROCESS, 0)},
              {"fds", fds},
              {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
              {"pid", int(getpid())}};
  // Written under a temporary name and then renamed, so a reader finds either the old record or
  // the whole new one. It is in place before the port accepts connections.
  std::ofstream(dir + "/fake-llama.record.json.tmp") << rec.dump();
  std::rename((dir + "/fake-llama.record.json.tmp").c_str(), (dir + "/fake-llama.record.json").c_str());

  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 16) != 0) {
    std::fprintf(stderr, "error: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("main: server is listening on http://%s:%d - starting the main loop\n", host.c_str(), port);
  // Output to a pipe is held in a buffer, and the loop below does not end, so without the flush a
  // parent waiting for this line might not see it.
  std::fflush(stdout);
  const auto start = Steady::now();
  // Fixed at startup: a later change of "loadMs" has no effect, while the health switches follow
  // each reload.
  const auto loadEnd = start + std::chrono::milliseconds(mode.value("loadMs", 0));
  if (int ms = mode.value("exitAfterMs", -1); ms >= 0) {
    // The timer needs its own thread because the main one blocks in accept() or in a hang. _Exit
    // ends the whole process from there with status 3.
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::fprintf(stderr, "error: failed to load model\n");
      std::_Exit(3);
    }).detach();
  }
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    std::string in;
    char buf[65536];
    size_t headEnd = std::string::npos, want = 0;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      // Searches all the data so far, so a blank line split across two reads is still found.
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        std::string head = in.substr(0, headEnd);
        for (auto& c : head) c = char(std::tolower((unsigned char)c));
        size_t cl = head.find("content-length:");
        // 15 is the length of "content-length:", and strtoul skips the space after it. Without the
        // header no body is awaited.
        want = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      }
      // With the head ending at 100 and a body of 20 bytes, reading stops at 124 bytes; the 4 are
      // the blank line's.
      if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
    }
    // The peer closed before sending a full head, as a bare connection probe does.
    if (headEnd == std::string::npos) {
      ::close(fd);
      continue;
    }
    const std::string line = in.substr(0, in.find("\r\n"));
    const std::string body = in.substr(headEnd + 4);
    // The space after the path makes the match exact, so /health?x gets the 404 below.
    if (line.rfind("GET /health ", 0) == 0) {
      if (mode.value("healthGarbage", false)) {
        const char junk[] = "\x01\x02 not http at all\r\n\r\n";
        (void)!::write(fd, junk, sizeof junk - 1);
      } else if (mode.value("neverReady", false) || Steady::now() < loadEnd) {
        reply(fd, 503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
      } else {
        reply(fd, 200, R"({"status":"ok"})");
      }
    } else if (line.rfind("POST /v1/chat/completions ", 0) == 0) {
      // Chat requests are answered even while the health check still reports loading.
      serveChat(fd, body);
    } else {
      reply(fd, 404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})");
    }
    ::close(fd);
  }
}
