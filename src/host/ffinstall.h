#pragma once
#include <string>
#include <vector>

#include "base/json.h"

// The ffmpeg installer: through the container's package manager when package jobs are
// possible, else by downloading a pinned static build for this machine's architecture into
// <data>/tools/, checked against its SHA-256 before anything is unpacked or run, and put in
// place only after it answered as ffmpeg. One job at a time; the page polls its record.
namespace th {

struct FFJob {
  std::string State = "idle";  // idle, downloading, extracting, verifying, done, error
  int Pct = 0;
  std::string Msg;  // omitted when empty
};
Json toJson(const FFJob& j);

// Replaces the job record.
void setFF(const std::string& state, int pct, const std::string& msg = "");
FFJob ffJob();

// {installed, path, job}.
Json ffStatus();

// Starts the installer unless one is downloading, extracting or verifying; returns at once.
void startFFInstall();

struct FFSource {
  std::string url, sha256;  // sha256: lower-case hex of the archive
};
// The pinned sources of this machine's architecture, in order. TARNHOLD_FF_SOURCES may name a
// JSON file [{"url", "sha256"}] that replaces the list.
std::vector<FFSource> ffSources();
// The built-in list for an architecture name ("amd64", "arm64", "armhf").
std::vector<FFSource> ffSourcesFor(const std::string& arch);
// "amd64", "arm64", "armhf" or "" for this machine.
std::string ffArch();

// One download-and-install attempt; throws with the reason.
void installFFFrom(const FFSource& src);

// GETs url into path (created or truncated) with the job's progress; throws "HTTP <status>",
// "incomplete download" or the transfer's error. When hexDigest is given it receives the
// SHA-256 of the bytes written.
void download(const std::string& url, const std::string& path, std::string* hexDigest = nullptr);

// Extracts the entry whose last path element is `name` ("\" read as "/"; the last one under a
// bin/ folder wins over the first) from a zip archive into dest with mode 0755. Throws
// "<name> not in archive" or the error.
void unzipOne(const std::string& zip, const std::string& name, const std::string& dest);

// Back to idle (tests only).
void ffJobResetForTest();

}  // namespace th
