/*
 * Installs, checks and updates yt-dlp and gallery-dl for social-site downloads, and serves their
 * switch and status on the admin routes. Install and daily update share fetchYtdlp and pipGallery;
 * the former gets a digest list and its signature, has gpgv check them, and renames the program
 * into place only if its SHA-256 matches. The install steps return an error text, empty for
 * success, which installTask turns into the job's final state. Mutexes keep the two callers apart,
 * and another guards apk-extra, the list from which apkRestore brings back packages.
 */
#include "downloads/social.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include <re2/re2.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/fs.h"
#include "base/http/outclient.h"
#include "base/process.h"
#include "base/text.h"
#include "host/pkgjob.h"
#include "household/records.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/timescale.h"

namespace th {

std::string_view ytdlpDefaultKey();  // ytdlpkey.cc

namespace {

using namespace std::chrono_literals;

constexpr const char* kJob = "social";
constexpr const char* kFile = "yt-dlp_musllinux";
constexpr const char* kRelease = "/yt-dlp/yt-dlp/releases/latest/download/";
// One budget for a whole fetchYtdlp run: list, signature and program share these ten minutes.
constexpr auto kFetchLimit = std::chrono::minutes(10);
constexpr auto kPipLimit = std::chrono::minutes(30);
constexpr auto kApkLimit = std::chrono::minutes(30);
constexpr size_t kListMax = 1 << 20;  // a checksum list is a few KiB
constexpr size_t kSigMax = 64 << 10;
constexpr size_t kTail = 64 << 10;    // of a tool's output, only its end is shown
// The packages the tools need; gpgv checks the signature of the yt-dlp release.
const std::vector<std::string> kPackages = {"python3", "py3-pip", "nodejs", "gpgv"};

std::mutex extraMu;  // serialises the read-modify-write of apk-extra
// The install and the daily update may meet: one writer of tools/yt-dlp.new, one pip at a time.
std::mutex ytdlpMu, pipMu;

std::string dataPath(std::string_view rel) { return joinPath(settings().dataDir, rel); }
std::string toolsDir() { return dataPath("tools"); }

// A variable set to an empty string counts as unset and gives def.
std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::string tailOf(const std::string& out, size_t n) { return lastRunes(trimSpace(out), n); }

// A run of one of our programs in the tool environment, with both outputs together.
ProcResult runTool(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  return runProcess({.argv = std::move(argv), .timeout = limit, .captureOut = true, .mergeErr = true,
                     .env = toolEnv(), .keepTail = kTail});
}

std::string releaseUrl(const std::string& name) {
  std::string site = envOr("TARNHOLD_YTDLP_SITE", "https://github.com");
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site + kRelease + name;
}

// Never below 1 ms: a deadline passed 3 s ago gives 1 ms, so a late request still carries a
// positive limit.
std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(d, std::chrono::milliseconds(1));
}

// A small file of the release; "" with *err set on failure.
std::string fetchSmall(const std::string& name, size_t max, std::chrono::steady_clock::time_point deadline,
                       std::string* err) {
  // Callers must test *err, not the result, since a 200 with an empty body also returns "".
  // Success leaves *err untouched, so it has to be empty on entry.
  http::OutRequest req;
  req.url = releaseUrl(name);
  req.timeout = left(deadline);
  req.maxBody = max;
  req.followRedirects = true;
  try {
    auto r = http::outFetch(req);
    if (r.status != 200) *err = sprintf("%s: HTTP %d", name, r.status);
    else if (r.truncated) *err = name + ": larger than " + std::to_string(max) + " bytes";
    else return r.body;
  } catch (const std::exception& e) {
    *err = name + ": " + e.what();
  }
  return "";
}

// A key file that is named but unreadable does not fall back to the built-in key; checkSignature
// then stops for want of a usable key.
std::string keyText() {
  const char* file = std::getenv("TARNHOLD_YTDLP_KEY");
  if (file && *file) {
    auto r = readFile(file);
    return r.ok() ? r.data : "";
  }
  return std::string(ytdlpDefaultKey());
}

// Checks the detached signature of the list with gpgv against a keyring of the release key
// alone. "" when it holds.
std::string checkSignature(const std::string& list, const std::string& sig, const std::string& sumsName) {
  std::string packets, fpr;
  if (!dearmorKey(keyText(), &packets, &fpr)) return "no usable release signing key";
  const std::string gpgv = lookPath("gpgv");
  if (gpgv.empty()) return "gpgv is not installed, the signature of " + sumsName + " cannot be checked";
  // mkdtemp fills in the X's in place and creates the folder with mode 0700, so each check has a
  // directory of its own.
  std::string tmpl = toolsDir() + "/.gpgv-XXXXXX", dir;
  if (char* d = ::mkdtemp(tmpl.data())) dir = d;
  else return "temporary folder: " + errnoText(errno);
  std::string why;
  try {
    writeFileDirect(dir + "/key.gpg", packets, 0600);
    writeFileDirect(dir + "/list", list, 0600);
    writeFileDirect(dir + "/list.sig", sig, 0600);
    // gpgv takes the detached signature first and the signed file second. Its status lines go to
    // standard output, and standard error is not merged in, so gpgvVouches gets them apart from
    // the messages for people.
    ProcResult r = runProcess({.argv = {gpgv, "--homedir", dir, "--keyring", dir + "/key.gpg", "--status-fd", "1",
                                        "--", dir + "/list.sig", dir + "/list"},
                               .timeout = std::chrono::milliseconds(60s), .captureOut = true,
                               .env = std::vector<std::string>{"LANG=C", "HOME=" + dir}, .keepTail = kTail});
    // Both are required: the exit status says that the check passed, the status lines say which
    // key signed.
    if (!r.ok() || !gpgvVouches(r.out, fpr)) why = "bad signature on " + sumsName;
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Reached after an exception too, because the catch only records its text. The error_code
  // overload keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return why;
}

void logDropped(size_t dropped) {
  if (dropped) logf("套件清單：略過 %d 個不是套件名稱的項目", static_cast<int>(dropped));
}

}  // namespace

// ---- checks of the release ----

bool gpgvVouches(const std::string& status, const std::string& fpr) {
  // True needs exactly one VALIDSIG line, naming the expected primary key. Two such lines make
  // valid 2 and are refused even if both match, and one bad, expired-key or revoked-key line
  // refuses at once.
  int valid = 0;
  bool match = false;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (!hasPrefix(line, "[GNUPG:] ")) continue;
    std::istringstream f(line.substr(9));
    std::vector<std::string> w;
    for (std::string s; f >> s;) w.push_back(s);
    if (w.empty()) continue;
    if (w[0] == "BADSIG" || w[0] == "ERRSIG" || w[0] == "EXPKEYSIG" || w[0] == "REVKEYSIG") return false;
    if (w[0] != "VALIDSIG") continue;
    valid++;
    // VALIDSIG <fpr> <date> <stamp> <expire> <version> <reserved> <algo> <hash> <class> [<primary fpr>]
    const std::string primary = w.size() > 10 ? w[10] : w.size() > 1 ? w[1] : "";
    // A signature by a subkey has the subkey's fingerprint in w[1] and the primary key's in w[10].
    // dearmorKey computes the primary one, so w[10] is preferred when present.
    match = primary == fpr;
  }
  return valid == 1 && match;
}

// Strips the armor, decodes the base64 and derives the fingerprint from the first packet. The
// outputs are set only on success, and *packets gets all decoded bytes, so subkeys that follow the
// first packet reach the gpgv keyring too.
bool dearmorKey(const std::string& armored, std::string* packets, std::string* fpr) {
  std::istringstream in(armored);
  std::string line, b64;
  bool inBlock = false, body = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!inBlock) {
      inBlock = line == "-----BEGIN PGP PUBLIC KEY BLOCK-----";
      continue;
    }
    if (hasPrefix(line, "-----END ")) break;
    if (!body) {  // header lines up to the first empty one
      body = trimSpace(line).empty();
      continue;
    }
    if (hasPrefix(line, "=")) continue;  // the CRC-24 line; gpgv checks the packets themselves
    b64 += trimSpace(line);
  }
  auto raw = b64Decode(b64);
  if (!raw || raw->size() < 8) return false;
  const std::string& p = *raw;
  // The first packet must be a public key: its body gives the fingerprint.
  auto tag = static_cast<unsigned char>(p[0]);
  // Bit 7 is set in every OpenPGP packet tag; bit 6 then selects the new header format.
  if (!(tag & 0x80)) return false;
  size_t len = 0, hdr = 0;
  if (tag & 0x40) {  // new format
    if ((tag & 0x3f) != 6) return false;
    auto b0 = static_cast<unsigned char>(p[1]);
    // Two-byte lengths begin at 192: bytes 193 and 5 give (1 << 8) + 5 + 192 = 453. First bytes
    // 224 to 254 mean partial lengths and are refused.
    if (b0 < 192) len = b0, hdr = 2;
    else if (b0 < 224) len = ((b0 - 192) << 8) + static_cast<unsigned char>(p[2]) + 192, hdr = 3;
    else if (b0 == 255 && p.size() > 6)
      len = (size_t(static_cast<unsigned char>(p[2])) << 24) | (size_t(static_cast<unsigned char>(p[3])) << 16) |
            (size_t(static_cast<unsigned char>(p[4])) << 8) | static_cast<unsigned char>(p[5]),
      hdr = 6;
    else return false;
  } else {  // old format
    // For tag 0x99, (0x99 >> 2) & 0x0f is 6, a public key; the low two bits are 1, so two length
    // bytes follow and hdr becomes 3.
    if (((tag >> 2) & 0x0f) != 6) return false;
    int lt = tag & 3;
    // Length type 3 is indeterminate and gives no end for the bytes to hash.
    if (lt == 3) return false;
    size_t n = size_t(1) << lt;
    if (p.size() < 1 + n) return false;
    for (size_t i = 0; i < n; i++) len = (len << 8) | static_cast<unsigned char>(p[1 + i]);
    hdr = 1 + n;
  }
  // Version, four bytes of creation time and the algorithm make the minimum of 6. The upper bound
  // keeps the length within the two bytes hashed below, and the body must start with key version
  // 4.
  if (hdr + len > p.size() || len < 6 || len > 0xffff || p[hdr] != 4) return false;
  // A version 4 fingerprint is the SHA-1 of 0x99, the two-byte big-endian length and the packet
  // body, whichever header format the packet came in.
  std::string pre = {'\x99', static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
  std::string f = hexEncode(sha1(pre + p.substr(hdr, len)));
  // gpgv prints fingerprints in upper case, and gpgvVouches compares them exactly.
  for (auto& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  *packets = p;
  *fpr = f;
  return true;
}

// Reads on after a hit, because a second entry for the same name would leave open which digest
// counts and is refused. Names must match whole, so an entry with a longer name that merely starts
// with this one is skipped.
std::string listedDigest(const std::string& list, const std::string& name, std::string* why) {
  static const RE2 hex("^[0-9a-fA-F]{64}$");
  std::string found;
  int seen = 0;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::string_view line(list.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "<hex>  <name>" or "<hex> *<name>" (binary mode)
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view digest = line.substr(0, sp), rest = line.substr(sp + 1);
    // The first space already ended the digest, so just one mode character is left to remove.
    if (!rest.empty() && (rest[0] == ' ' || rest[0] == '*')) rest.remove_prefix(1);
    if (rest != name) continue;
    seen++;
    found = std::string(digest);
  }
  if (seen == 0) *why = "no entry for " + name;
  else if (seen > 1) *why = name + " is listed more than once";
  else if (!RE2::FullMatch(found, hex)) *why = "the entry for " + name + " is not a SHA-256 digest";
  else return toLowerAscii(found);
  return "";
}

std::string fetchYtdlp() {
  // Set before the lock is taken, so time spent waiting for another fetch counts against the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + kFetchLimit;
  const std::string sums = envOr("TARNHOLD_YTDLP_SUMS", "SHA2-256SUMS");
  std::lock_guard l(ytdlpMu);
  mkdirAll(toolsDir(), 0755);
  // The signed list first: without it no byte of the program is worth fetching.
  std::string err;
  std::string list = fetchSmall(sums, kListMax, deadline, &err);
  if (!err.empty()) return "yt-dlp: " + err;
  std::string sig = fetchSmall(sums + ".sig", kSigMax, deadline, &err);
  if (!err.empty()) return "yt-dlp: " + err;
  if (std::string why = checkSignature(list, sig, sums); !why.empty()) return "yt-dlp: " + why;
  std::string want = listedDigest(list, kFile, &err);
  if (want.empty()) return "yt-dlp: " + err + " in " + sums;

  // The partial file lies beside dest, so the rename stays within one filesystem and swaps the
  // program in one step. Until then a failure leaves the working copy as it was.
  const std::string dest = ytdlpPath(), part = dest + ".new";
  // The umask narrows the mode given here, and an existing file keeps its old one, hence the
  // fchmod. Truncating clears what an interrupted fetch left behind.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return "yt-dlp: " + errnoText(errno);
  ::fchmod(fd, 0755);
  Sha256Stream digest;
  bool wrote = true;
  http::OutRequest req;
  req.url = releaseUrl(kFile);
  req.timeout = left(deadline);
  req.followRedirects = true;
  req.bufferBytes = 256 << 10;
  req.stallLimit = std::chrono::seconds(120);
  req.sink = [&](int status, std::string_view piece) {
    if (status != 200) return true;  // the body of an error page is not kept
    // Hashed as it arrives, so the file need not be read back.
    digest.add(piece.data(), piece.size());
    if (writeAll(fd, piece)) return true;
    // Recorded before the transfer is stopped, so the catch below keeps this cause instead of the
    // client's message.
    err = "write " + part + ": " + errnoText(errno);
    wrote = false;
    return false;
  };
  int status = 0;
  try {
    status = http::outFetch(req).status;
  } catch (const std::exception& e) {
    if (err.empty()) err = e.what();
  }
  // The contents must be on disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (err.empty() && ::fsync(fd) != 0) err = "fsync: " + errnoText(errno);
  // The call stands first in the condition so that the descriptor is closed even when an error is
  // already recorded.
  if (::close(fd) != 0 && err.empty() && wrote) err = "close: " + errnoText(errno);
  if (err.empty() && status != 200) err = sprintf("HTTP %d", status);
  // Tested after the status, since an error page is never hashed and would show up here as a
  // misleading mismatch.
  if (err.empty() && digest.hex() != want) err = kFile + std::string(" does not match its digest in ") + sums;
  if (!err.empty()) {
    ::unlink(part.c_str());
    return "yt-dlp: " + err;
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    std::string e = "yt-dlp: " + errnoText(errno);
    ::unlink(part.c_str());
    return e;
  }
  // Makes the rename itself durable; the fsync above covered the file's contents.
  fsyncDir(toolsDir());
  return "";
}

std::string pipGallery() {
  // Wheels only: a source package would run its own build code here, as the server's user.
  std::lock_guard l(pipMu);
  // Installs into a folder of its own rather than among the system's Python packages. toolEnv puts
  // that folder on PYTHONPATH, and galleryReady looks for the package there.
  ProcResult r = runTool({"python3", "-m", "pip", "install", "--upgrade", "--no-cache-dir",
                          "--disable-pip-version-check", "--only-binary", ":all:", "--target", galleryPyPath(),
                          "gallery-dl"},
                         kPipLimit);
  if (r.ok()) return "";
  std::string out = tailOf(r.out, 160);
  // A run that printed nothing leaves r.error as the only explanation.
  return "gallery-dl: " + (out.empty() ? r.error : out);
}

// Names each variable instead of copying the server's whole environment; the six taken from it are
// passed on only when non-empty. The home folders are created here, so callers need not prepare
// them.
std::vector<std::string> toolEnv() {
  const std::string home = dataPath("tools/home");
  mkdirAll(home, 0755);
  mkdirAll(home + "/.cache", 0755);
  mkdirAll(home + "/.config", 0755);
  std::vector<std::string> env = {"HOME=" + home,
                                  "XDG_CACHE_HOME=" + home + "/.cache",
                                  "XDG_CONFIG_HOME=" + home + "/.config",
                                  "PYTHONPATH=" + galleryPyPath(),
                                  "PYTHONIOENCODING=utf-8",
                                  "LANG=C.UTF-8"};
  for (const char* name : {"PATH", "TZ", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "SSL_CERT_FILE"})
    if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
  return env;
}

// ---- readiness and status ----

std::string ytdlpPath() { return dataPath("tools/yt-dlp"); }
std::string galleryPyPath() { return dataPath("tools/py"); }

bool ytdlpReady() {
  struct stat st {};
  return ::stat(ytdlpPath().c_str(), &st) == 0 && (st.st_mode & 0111);
}
bool galleryReady() { return !lookPath("python3").empty() && isDirPath(galleryPyPath() + "/gallery_dl"); }
bool nodeReady() { return !lookPath("node").empty(); }
// Node is not required: socialStatus reports it separately, and its absence does not block the
// switch.
bool socialReady() { return ytdlpReady() && galleryReady(); }
bool socialOn() { return dockerMode() && LoadState()->SocialDL && socialReady(); }

Json socialStatus() {
  auto [state, msg] = pkgStatus(kJob);
  return Json{{"on", LoadState()->SocialDL},
              {"ytdlp", ytdlpReady()},
              {"gallery", galleryReady()},
              {"node", nodeReady()},
              {"canInstall", canApk()},
              {"job", toJson(pkgJob{state, msg})},
              {"maxVideos", 20},
              {"maxImages", 50}};
}

// Only switching on needs the tools, so the feature can be switched off after they have gone. The
// throw comes before mutate and leaves the state unchanged.
void setSocial(bool on) {
  if (on && !socialReady()) throw E("socialNotReady");
  mutate([&](State& s) { s.SocialDL = on; });
}

void socialJobMsg(const std::string& text) { setPkgJobMsg(kJob, lastRunes(text, 120)); }

namespace {

// The order matters: apk brings python3, pip and gpgv, which the later steps run. The names are
// remembered before the add, so they are listed even if it fails.
std::string socialInstall() {
  apkRemember(kPackages);
  socialJobMsg("apk add " + joined(kPackages));
  std::vector<std::string> argv = {"apk", "add", "--no-cache", "--"};
  argv.insert(argv.end(), kPackages.begin(), kPackages.end());
  ProcResult r = runProcess(
      {.argv = argv, .timeout = std::chrono::milliseconds(kApkLimit), .captureOut = true, .mergeErr = true,
       .keepTail = kTail});
  if (!r.ok()) {
    std::string out = tailOf(r.out, 160);
    return "apk: " + (out.empty() ? r.error : out);
  }
  // An existing folder is fine, as on a repeated install.
  if (::mkdir(toolsDir().c_str(), 0755) != 0 && errno != EEXIST) return "tools: " + errnoText(errno);
  socialJobMsg("yt-dlp");
  if (std::string e = fetchYtdlp(); !e.empty()) return e;
  socialJobMsg("gallery-dl");
  return pipGallery();
}

void installTask() {
  std::string err;
  // An exception becomes an ordinary error text, so the job still reaches an end state.
  try {
    err = socialInstall();
  } catch (const std::exception& e) {
    err = e.what();
  }
  // Logged before the job shows its end, so a page that sees the end finds the line.
  logf("安裝社群網站下載工具：%v", err.empty() ? "<nil>" : err);
  if (err.empty()) setPkgJob(kJob, {"done", ""});
  else setPkgJob(kJob, {"error", lastRunes(err, 200)});
}

}  // namespace

void startSocialInstall() {
  if (!canApk()) throw E("noApk");
  // When the claim is refused this returns quietly, and the install route answers with the current
  // status.
  if (!claimPkgJob(kJob)) return;
  goTask("social-install", installTask);
}

// ---- the daily update ----

void socialUpdater() {
  if (!dockerMode()) return;
  goTask("social-update", [] {
    sleepFor(scaled(2min));
    for (;;) {
      // Checked afresh in each round, so the switch takes effect without a restart.
      if (LoadState()->SocialDL && socialReady()) {
        // The same checked download as the install: a new copy replaces the working one
        // only when the signed list vouches for it.
        if (std::string e = fetchYtdlp(); !e.empty()) logf("更新 yt-dlp 失敗：%s", lastRunes(e, 120));
        // Runs even if the yt-dlp fetch failed; neither update depends on the other's result.
        if (std::string e = pipGallery(); !e.empty()) logf("更新 gallery-dl 失敗：%v", e);
      }
      sleepFor(scaled(24h));
    }
  });
}

// ---- remembered system packages ----

std::vector<std::string> apkExtraNames(const std::string& text, size_t* dropped) {
  // Keeps the order of first appearance: "nodejs gpgv nodejs" gives nodejs, gpgv. A repeat is
  // skipped without counting as dropped.
  std::vector<std::string> out;
  std::set<std::string> seen;
  *dropped = 0;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    if (!plainPackageName(w)) {
      (*dropped)++;
      continue;
    }
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

void apkRemember(const std::vector<std::string>& names) {
  std::lock_guard l(extraMu);
  const std::string file = dataPath("apk-extra");
  size_t dropped = 0;
  auto have = apkExtraNames(readFile(file).data, &dropped);
  // Merges and sorts the names: "python3 gpgv" in the file plus a new nodejs is written back as
  // "gpgv nodejs python3".
  std::set<std::string> all(have.begin(), have.end());
  for (auto& n : names) {
    if (plainPackageName(n)) all.insert(n);
    else dropped++;
  }
  logDropped(dropped);
  std::string line;
  for (auto& n : all) line += (line.empty() ? "" : " ") + n;
  // A failed write is ignored so that the caller's install can go on.
  try {
    writeFileDirect(file, line + "\n", 0644);
  } catch (const std::exception&) {
  }
}

void apkRestore() {
  if (!canApk()) return;
  auto r = readFile(dataPath("apk-extra"));
  if (!r.ok()) return;
  size_t dropped = 0;
  auto names = apkExtraNames(r.data, &dropped);
  logDropped(dropped);
  std::vector<std::string> missing;
  for (auto& n : names) {
    // One query per name, so the exit status speaks for that package alone.
    ProcResult q = runProcess({.argv = {"apk", "info", "-e", "--", n}, .timeout = std::chrono::milliseconds(60s)});
    if (!q.ok()) missing.push_back(n);
  }
  if (missing.empty()) return;
  logf("補回之前安裝的套件：%s", joined(missing));
  try {
    startApk("restore", missing);
  } catch (const std::exception& e) {
    logf("補回之前安裝的套件：%v", e.what());
  }
}

// ---- routes ----

void registerSocialRoutes() {
  apiRoute("/rapi/admin/social", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    if (r.method == "POST") {
      // setSocial throws when the tools are not ready, so the log line records accepted changes
      // only.
      bool on = jbool(readBody(r), "on");
      setSocial(on);
      logf("社群網站下載：%v（%s）", on, d.Name);
    }
    writeJSON(w, socialStatus());
  });
  apiRoute("/rapi/admin/social/install", [](http::ResponseWriter& w, http::Request&, const Device&) {
    startSocialInstall();
    writeJSON(w, socialStatus());
  });
}

}  // namespace th
