#include "vault/stream.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "files/paths.h"
#include "household/netrole.h"
#include "media/cachekey.h"
#include "media/ffmpeg.h"
#include "media/fmp4.h"
#include "media/probe.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "vault/decoy.h"
#include "vault/feed.h"
#include "vault/media.h"
#include "vault/store.h"

namespace th {
namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kStreamRefLife = 30 * 60 * kSec;
constexpr int64_t kKeyRefLife = 6 * 3600 * kSec;
constexpr size_t kTSPacket = 188;

struct vKeyRef {
  std::string key;  // 16 bytes
  std::shared_ptr<vSess> s;
  int64_t exp = 0;  // Unix nanoseconds
};

std::mutex keyRefMu;  // the key-reference lock: guards keyRefs; before the input-reference lock
std::map<std::string, vKeyRef> keyRefs;
// "<person key>|<entry id>" -> feed reference; guarded by the input-reference lock.
std::map<std::string, std::string> streamRefs;

// The kill tasks of ended sessions still running (tests wait for them). The condition is
// never destroyed: a task may end while the process exits.
std::mutex dropMu;
std::condition_variable& dropCv = *new std::condition_variable();
int dropsRunning = 0;  // guarded by dropMu

// CRC-32 as MPEG-TS sections use it: polynomial 0x04C11DB7, not reflected, from all ones.
uint32_t crc32Mpeg(const unsigned char* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= uint32_t(p[i]) << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

enum class FirstPacket { NoSection, GoodSection, BadSection };

// What the first packet of a decrypted segment starts: a table section with a CRC (the PAT,
// or the SDT that ffmpeg writes first) whose CRC checks or not, or something that cannot
// tell (a PES packet, a section without a CRC or longer than the packet, stuffing). The
// structure lies in bytes 0–7, which every IV candidate decrypts alike.
FirstPacket firstPacket(const unsigned char* p, size_t n) {
  if (n < kTSPacket) return FirstPacket::NoSection;
  const bool unitStart = p[1] & 0x40;
  const int afc = (p[3] >> 4) & 3;
  if (!unitStart || afc == 0 || afc == 2) return FirstPacket::NoSection;
  size_t off = 4;
  if (afc == 3) off += 1 + size_t(p[4]);
  if (off + 3 <= kTSPacket && p[off] == 0 && p[off + 1] == 0 && p[off + 2] == 1) return FirstPacket::NoSection;
  if (off >= kTSPacket) return FirstPacket::NoSection;
  off += 1 + size_t(p[off]);  // the pointer field
  if (off + 3 > kTSPacket) return FirstPacket::NoSection;
  if (p[off] == 0xFF || !(p[off + 1] & 0x80)) return FirstPacket::NoSection;
  const size_t len = 3 + (size_t(p[off + 1] & 0x0F) << 8 | p[off + 2]);
  // A section that goes on in the next packet cannot be checked here.
  if (len < 3 + 5 + 4 || off + len > kTSPacket) return FirstPacket::NoSection;
  return crc32Mpeg(p + off, len) == 0 ? FirstPacket::GoodSection : FirstPacket::BadSection;
}

std::string ivOf(uint64_t n) {
  std::string iv(16, '\0');
  for (int k = 0; k < 8; ++k) iv[15 - k] = char(n >> (8 * k));
  return iv;
}

// The PKCS#7 padding length of a decrypted buffer, 0 when it is not valid.
size_t paddingOf(const std::string& p) {
  const size_t n = static_cast<unsigned char>(p.back());
  if (n < 1 || n > 16 || n > p.size()) return 0;
  for (size_t k = p.size() - n; k < p.size(); ++k)
    if (static_cast<unsigned char>(p[k]) != n) return 0;
  return n;
}

std::string tokenOf(const http::Request& r) {
  std::string t = r.query("vt");
  return t.empty() ? r.header.get("X-Vault") : t;
}

bool isDecoy(const vSess& s) {
  std::lock_guard l(vaultMu);
  return s.decoy;
}

struct StreamSource {
  std::string input, name, probeKey;
};

StreamSource sourceOf(const std::shared_ptr<vSess>& s, const std::string& id) {
  StreamSource src;
  if (isDecoy(*s)) {
    std::string p;
    try {
      p = dPath(s, id).abs;
    } catch (const apiErr&) {
      throw E("noFile");
    }
    struct stat st {};
    if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw E("noFile");
    src.input = p;
    src.name = baseName(p);
    src.probeKey = fileKey(p, st);
    return src;
  }
  const vEntry2 e = vEntryOf(s, id);
  src.input = vaultStreamInput(s, id, e.Name);
  src.name = e.Name;
  src.probeKey = "vault:" + s->pid + ":" + id + ":" + std::to_string(e.MTime) + ":" + std::to_string(e.Size);
  return src;
}

}  // namespace

std::string vaultStreamInput(const std::shared_ptr<vSess>& s, const std::string& id, const std::string& name) {
  const int64_t now = clock().nowNanos();
  const std::string key = s->pid + "|" + id;
  std::string ref;
  {
    std::lock_guard k(keyRefMu);
    std::lock_guard l(vInRefMu());
    auto& inRefs = vInRefs();
    auto it = streamRefs.find(key);
    if (it != streamRefs.end()) {
      auto in = inRefs.find(it->second);
      if (in != inRefs.end() && in->second.exp > now) ref = it->second;
    }
    if (ref.empty()) {
      ref = vNewID() + vNewID();
      streamRefs[key] = ref;
    }
    inRefs[ref] = vInRef{s, id, now + kStreamRefLife};
  }
  return vFeedBase() + ref + vExtOf(name);
}

std::pair<std::string, std::string> vaultSegKey(const std::shared_ptr<vSess>& s) {
  std::string key = randomBytes(16);
  const std::string ref = "k" + vNewID() + vNewID();
  const int64_t now = clock().nowNanos();
  {
    std::lock_guard l(keyRefMu);
    for (auto it = keyRefs.begin(); it != keyRefs.end();) it = it->second.exp <= now ? keyRefs.erase(it) : std::next(it);
    keyRefs[ref] = vKeyRef{key, s, now + kKeyRefLife};
  }
  return {std::move(key), vFeedBase() + ref};
}

std::optional<std::string> vaultKeyFor(const std::string& ref) {
  if (ref.empty() || ref[0] != 'k') return std::nullopt;
  std::lock_guard l(keyRefMu);
  auto it = keyRefs.find(ref);
  if (it == keyRefs.end() || it->second.exp <= clock().nowNanos()) return std::nullopt;
  return it->second.key;
}

std::shared_ptr<hlsSess> getHLSVault(const std::string& dev, const std::string& input, const std::string& q,
                                     const std::shared_ptr<vSess>& s, double duration) {
  std::shared_ptr<hlsSess> h = getHLS(dev, input, q, duration);
  std::lock_guard l(h->mu);
  if (h->encKey.empty()) {
    // A plain route of the same device may have started this session for a decoy file in
    // the moment before the key was set: its unencrypted run is ended and thrown away.
    if (h->start >= 0 || h->cmd) {
      h->stopLocked();
      h->start = -1;
      std::error_code ec;
      std::filesystem::remove_all(h->dir, ec);
    }
    auto [key, url] = vaultSegKey(s);
    h->encKey = std::move(key);
    h->keyURL = std::move(url);
    h->vs = s;
  }
  return h;
}

std::string readSeg(hlsSess& h, const std::string& path, int i) {
  ReadResult f = readFile(path);
  if (!f.ok()) throw E("transcodeFail");
  std::string key;
  int first = 0;
  {
    std::lock_guard l(h.mu);
    key = h.encKey;
    first = h.start;
  }
  if (key.empty()) return std::move(f.data);
  const std::string& c = f.data;
  if (c.empty() || c.size() % 16 != 0) throw E("transcodeFail");
  // In CBC the IV touches only the first block, so one decryption serves every candidate:
  // candidate k's first block is that of i with the two IVs' difference added (bytes 8–15).
  const std::string ivI = ivOf(uint64_t(i));
  std::optional<std::string> plain = aesCbcDecrypt(key, ivI, c);
  if (!plain) throw E("transcodeFail");
  std::string& p = *plain;
  const std::string head(p, 0, 16);
  // The HLS muxer of ffmpeg 5.1 keeps the IV of a run's first segment for all the segments of
  // that run, so the number the transcoder started at is the last candidate.
  std::vector<int64_t> tries = {int64_t(i), int64_t(i) + 1, int64_t(i) - 1};
  if (first >= 0 && (first < i - 1 || first > i + 1)) tries.push_back(first);
  for (int64_t k : tries) {
    if (k < 0) continue;
    const std::string ivK = ivOf(uint64_t(k));
    for (size_t b = 0; b < 16; ++b) p[b] = char(head[b] ^ ivI[b] ^ ivK[b]);
    const size_t pad = paddingOf(p);
    if (pad == 0 || static_cast<unsigned char>(p[0]) != 0x47) continue;
    if (firstPacket(reinterpret_cast<const unsigned char*>(p.data()), p.size() - pad) == FirstPacket::BadSection) continue;
    p.resize(p.size() - pad);
    return std::move(p);
  }
  logf("保險箱影片：第 %d 段解不開", i);
  throw E("transcodeFail");
}

void vaultStreamDrop(const std::shared_ptr<vSess>& s) {
  {
    std::lock_guard k(keyRefMu);
    for (auto it = keyRefs.begin(); it != keyRefs.end();) it = it->second.s == s ? keyRefs.erase(it) : std::next(it);
    std::lock_guard l(vInRefMu());
    auto& inRefs = vInRefs();
    for (auto it = streamRefs.begin(); it != streamRefs.end();) {
      auto in = inRefs.find(it->second);
      if (in != inRefs.end() && in->second.s != s) {
        ++it;
        continue;
      }
      if (in != inRefs.end()) inRefs.erase(in);
      it = streamRefs.erase(it);
    }
  }
  {
    std::lock_guard l(dropMu);
    dropsRunning++;
  }
  // Killing waits for ffmpeg to end, and vaultMu is held here.
  goTask("vault-hls-drop", [s] {
    struct Ended {
      ~Ended() {
        std::lock_guard l(dropMu);
        dropsRunning--;
        dropCv.notify_all();
      }
    } ended;
    hlsDropVault(s.get());
  });
}

void vaultStreamDropWait() {
  std::unique_lock l(dropMu);
  dropCv.wait(l, [] { return dropsRunning == 0; });
}

void vaultStream(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d,
                 const std::shared_ptr<vSess>& s) {
  const std::string route = path.substr(std::string_view("/rapi/vault/").size());
  const std::string id = r.query("id");
  const StreamSource src = sourceOf(s, id);
  const VInfo info = probeInput(src.input, vExtOf(src.name), src.probeKey);
  if (route == "vinfo") {
    w.header().set("Cache-Control", "no-store");
    return writeJSON(w, toJson(info));
  }
  if (findFFmpeg().empty()) throw E("needFfmpeg");
  const std::string query = "id=" + http::queryEscape(id) + "&vt=" + http::queryEscape(tokenOf(r));
  const std::string q = r.query("q");
  if (route == "vstream")
    return streamFMP4(w, r, d.ID, src.input, r.query("copy") == "1", streamStart(r.query("t")), q);
  if (route == "hls/seg.ts") {
    const int i = segIndexOf(r.query("i"));
    std::shared_ptr<hlsSess> h = getHLSVault(d.ID, src.input, q, s, info.Duration);
    const std::string file = h->segment(nullptr, i, [&w] { return w.clientGone(); });
    const std::string seg = readSeg(*h, file, i);
    w.header().set("Content-Type", "video/mp2t");
    w.header().set("Cache-Control", "no-store");
    w.header().set("Content-Length", std::to_string(seg.size()));
    w.writeHeader(200);
    return w.write(seg);
  }
  if (route == "hls/index.m3u8") return writePlaylist(w, query, q, info.Duration);
  if (route == "hls/master.m3u8") return writeMaster(w, query, info, q, vqFirst(d, clientIP(r)));
  throw E("badAction");
}

}  // namespace th
