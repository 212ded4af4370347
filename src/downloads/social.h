#pragma once
#include <string>
#include <vector>

#include "base/json.h"

// The social-site tools of container mode: yt-dlp (one checked file) and gallery-dl (a pip
// folder) below <data>/tools, the household switch "socialDL", the install job "social" of the
// package-job table, the daily update, and the system packages this server added
// (<data>/apk-extra), added again at start when the container was made anew.
//
// Settings (environment, read when used):
//   TARNHOLD_YTDLP_SITE  the code-hosting site of the yt-dlp releases, default https://github.com
//   TARNHOLD_YTDLP_SUMS  the name of the release's checksum list, default SHA2-256SUMS; its
//                        detached signature is the same name with ".sig"
//   TARNHOLD_YTDLP_KEY   a file holding the armored OpenPGP public key that signs the list;
//                        default: the key built in from src/downloads/ytdlp-key.asc
namespace th {

std::string ytdlpPath();      // <data>/tools/yt-dlp
std::string galleryPyPath();  // <data>/tools/py

bool ytdlpReady();    // tools/yt-dlp exists with an execute bit
bool galleryReady();  // python3 on PATH and tools/py/gallery_dl a folder
bool nodeReady();     // node on PATH
bool socialReady();   // both tools
// Container mode, the switch on and both tools there.
bool socialOn();

// {"on", "ytdlp", "gallery", "node", "canInstall", "job", "maxVideos", "maxImages"}
Json socialStatus();
// Switching on needs both tools (socialNotReady); switching off is always allowed.
void setSocial(bool on);
// Starts the install job (noApk where packages cannot be installed); a running one is left alone.
void startSocialInstall();
// Sets the install job's message to the last 120 characters of text.
void socialJobMsg(const std::string& text);

// Downloads the latest yt-dlp beside the working copy and moves it over only when the signed
// checksum list vouches for it. "" on success, else "yt-dlp: …".
std::string fetchYtdlp();
// Installs or upgrades gallery-dl (wheels only) into tools/py. "" or "gallery-dl: …".
std::string pipGallery();

// The environment of every tool run: HOME and the XDG folders below tools/home, PYTHONPATH,
// PYTHONIOENCODING, LANG, then PATH, TZ and the proxy and CA settings of the server when set.
std::vector<std::string> toolEnv();

// Starts the daily update task in container mode; returns at once.
void socialUpdater();
// Adds names to <data>/apk-extra; names that are no plain package name are dropped (logged).
void apkRemember(const std::vector<std::string>& names);
// Task: adds the remembered packages that are missing again (job "restore").
void apkRestore();

// The plain package names of an apk-extra text, in order, each once; *dropped counts the
// others (tests read it).
std::vector<std::string> apkExtraNames(const std::string& text, size_t* dropped);
// Whether gpgv's status lines hold exactly one good signature by the key of fingerprint fpr
// (40 upper-case hex digits).
bool gpgvVouches(const std::string& status, const std::string& fpr);
// The fingerprint of the primary key of an armored OpenPGP public key (version 4), and its
// packets as bytes for a keyring; false when the text is no such key.
bool dearmorKey(const std::string& armored, std::string* packets, std::string* fpr);
// The digest listed for name in a checksum list, lower-case; "" with *why set when absent,
// listed twice or not a SHA-256.
std::string listedDigest(const std::string& list, const std::string& name, std::string* why);

// The social routes of the admin API.
void registerSocialRoutes();

}  // namespace th
