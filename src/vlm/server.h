#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/spawn.h"

// The llama.cpp server as a child on a free loopback port, and the chat client that asks it
// for a caption and search tags. Errors are texts ("" for none).
namespace th::vlm {

struct StartRequest {
  std::string Server;   // path of llama-server
  std::string Model;    // the GGUF weights
  std::string MMProj;   // the GGUF vision projector
  std::string GPULayers;                // "-ngl" for Start
  std::vector<std::string> GPUTries;    // the values StartAuto tries in order
  int Threads = 0;                      // "-t" when above 0
  int Context = 0;                      // "-c"; 0: 8192
  std::string LogFile;                  // receives the server's output; empty: none
  std::function<void(SpawnSpec&)> StartHook;  // sees the prepared command before the start
  std::function<void(int pid)> AfterStart;    // after the start
  std::chrono::nanoseconds StartTimeout{0};   // readiness; 0: 300 s
  std::function<void(const std::string&)> Logf;  // StartAuto's fallback lines
};

// Closed once, by the watcher, when the process has ended.
class Exited {
 public:
  void close();
  bool closed();
  // Waits until closed or `untilNanos` on the replaceable clock; true when closed.
  bool waitUntil(int64_t untilNanos);
  // Waits at most `d` of real time; true when closed.
  bool waitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Chat {
  std::string caption, tags;
  std::chrono::nanoseconds elapsed{0};
};

class Proc {
 public:
  std::string Base;  // "http://127.0.0.1:<port>"
  // The chat client's cap on one request when the caller's context has no deadline.
  std::chrono::milliseconds ClientCap{std::chrono::minutes(10)};

  void Close();
  bool Alive();
  int Pid() const;
  std::string Describe(const Ctx& ctx, const std::string& lang, const std::vector<std::string>& jpegs, Chat* out);
  std::string DescribeText(const Ctx& ctx, const std::string& lang, const std::string& name, const std::string& text,
                           Chat* out);
  // `pictures`: the JPEGs whose data URLs stand in `content` as placeholders, in order.
  std::string chat(const Ctx& ctx, const std::string& system, const nlohmann::json& content, Chat* out,
                   const std::vector<const std::string*>& pictures = {});

  std::shared_ptr<Child> cmd;
  std::shared_ptr<Exited> exited = std::make_shared<Exited>();
};

std::string freePort(int* port);
std::shared_ptr<Proc> Start(const StartRequest& req, std::string* err);
std::shared_ptr<Proc> StartAuto(const StartRequest& req, std::string* used, std::string* err);

std::string Ask(const std::string& lang, int n);
std::string PhotoSystem(const std::string& lang);
std::string DocSystem(const std::string& lang);
// The model's answer as a caption and blank-separated tags.
void Parse(const std::string& text, std::string* caption, std::string* tags);

}  // namespace th::vlm
