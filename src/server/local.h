#pragma once
#include <functional>
#include <string>

#include "base/http/http.h"
#include "base/json.h"

// The local control API and page of this machine, under /local/ and /setup. The front door
// lets only local requests (and, in container mode, web-admin sessions) reach it.
namespace th {

// Answers /setup and every /local/ route; writes its own replies (errors included).
void handleLocal(http::ResponseWriter& w, http::Request& r, const std::string& path);

// The status object of /local/status.
Json localStatus(const http::Request& r);

// Work of other subsystems that the local routes hand on. Each has a default that answers
// as this build can; the owners replace them at start.
struct LocalHooks {
  std::function<std::string()> findFFmpeg;   // path of a usable ffmpeg, or ""
  std::function<std::string()> findSoffice;  // path of the office suite, or ""
  std::function<std::string()> appLocation;  // the installed launcher, or ""
  std::function<Json()> ffStatus;            // {"installed", "path", "job": {"state", "pct", "msg"}}
  std::function<void()> startFFInstall;
  std::function<Json()> homeNetStatus;       // {"homeAny", "homeCount", "atHome", "hasGateway", "router"}
  std::function<void(const Json& body)> homeNetAction;  // throws apiErr
  // Stages and applies an uploaded update file (host/update.h); returns the new version.
  std::function<std::string(http::Request& r)> receiveLocalUpdate;
  std::function<void()> restartSelf;
};
LocalHooks& localHooks();

}  // namespace th
