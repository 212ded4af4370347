/*
 * Runs the captioner's background loop: rounds that pass a series of gates, describe a few files,
 * and return the delay before the next. A round reads the settings afresh, so a change by the
 * admin takes effect without a restart. Gates that fail set the live state and, where memory
 * should be given back, stop the model server. The first descriptions by an unconfirmed model
 * double as its speed test, whose result decides whether later rounds go on or wait for the admin.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "ai/cloud.h"
#include "ai/devreg.h"
#include "ai/devstore.h"
#include "ai/house.h"
#include "ai/inputs.h"
#include "ai/nas.h"
#include "ai/scope.h"
#include "ai/seams.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/text.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "server/config.h"
#include "server/lang.h"
#include "server/log.h"
#include "server/seamnote.h"
#include "server/timescale.h"

namespace th {

using namespace std::chrono_literals;

namespace {

// A small batch brings the round back soon to the gates that are not tested between files, such as
// consent and processor load.
constexpr int kRoundFiles = 5;
constexpr double kSpeedLimit = 12;  // seconds per file
constexpr int64_t kIdleSecs = 600;
constexpr int64_t kMargin = 536'870'912;       // 512 MiB above the download
constexpr uint64_t kPlayRAM = 8'589'934'592;  // below it the server makes way for playback
constexpr size_t kCaptionRunes = 300, kTagRunes = 500, kExcerpt = 3000;

bool playing() {
  if (auto& h = nasTestHooks().playing) return h();
  return nasPlaying();
}

// Err keeps the last error's text unless clearErr is set, so "ask", "playing" and "busy" leave it
// visible.
void state(const std::string& s, bool clearErr = false) {
  nasSet([&](nasLive& l) {
    l.State = s;
    if (clearErr) l.Err.clear();
  });
}

double round1(double t) { return std::round(t * 10) / 10; }

void saveIndexSoon() {
  goTask("idx-save", [] { idxSave(); });
}

// The model's files, downloaded when missing. nullopt: go on with the round.
std::optional<std::chrono::seconds> ensureDownloaded(const vlm::Installer& inst, const vlm::Model& m) {
  if (inst.Ready(m)) return std::nullopt;
  nasStopProc("換模型");
  // Need plus the margin must be free: for 3 GiB that is 3,221,225,472 + 536,870,912 =
  // 3,758,096,384 bytes. Exactly that much is enough.
  const int64_t need = inst.Need(m);
  uint64_t free = 0;
  std::string err;
  // A failed query does not count as room: several gigabytes could fill the data disk.
  if (!nasFreeSpace(&free, &err)) {
    logf("AI 描述（這台）：查不到資料夾的剩餘空間，不下載：%v", err);
    nasSet([&](nasLive& l) {
      l.State = "noSpace";
      l.Total = need;
      l.Err.clear();
    });
    return 1800s;
  }
  if (int64_t(free) < need + kMargin) {
    nasSet([&](nasLive& l) {
      l.State = "noSpace";
      l.Total = need;
      l.Err.clear();
    });
    return 1800s;
  }
  Ctx ctx = Context::withCancel(Context::background());
  // Lets another thread end the download through nasAICancelDownload; the function holds its own
  // copy of ctx.
  nasslot::setCancel([ctx] { ctx->cancel(); });
  nasSet([&](nasLive& l) {
    l.State = "downloading";
    l.Have = 0;
    l.Total = need;
    l.Err.clear();
  });
  logf("AI 描述（這台）：開始下載 %s（%s GB）", m.Label, fmt::format("{:.1f}", double(need) / double(1LL << 30)));
  err = inst.Install(ctx, [](int64_t have, int64_t total) {
    nasSet([&](nasLive& l) {
      l.Have = have;
      l.Total = total;
    });
  }, m);
  // Read before the cancel below, after which a finished download could not be told from a
  // cancelled one.
  const bool cancelled = ctx->done();
  ctx->cancel();
  nasslot::setCancel(nullptr);
  if (!err.empty()) {
    // A cancel is no error: the next round follows in a second and decides by the new settings.
    if (cancelled) return 1s;
    logf("AI 描述（這台）：下載失敗：%v", err);
    nasSet([&](nasLive& l) {
      l.State = "error";
      l.Err = "download: " + err;
    });
    return 300s;
  }
  // Only after a complete install, so a failed download does not cost the files of the other
  // models.
  nasRemoveOthers(inst, m);
  return std::nullopt;
}

}  // namespace

// Pictures and video frames go to the model as images, anything else as a text excerpt. "no input"
// means the file gave nothing to show the model; other errors come from the server call. On
// failure the caption, tags and sec stay empty.
nasDescribed nasDescribe(vlm::Proc& server, const std::string& path) {
  nasDescribed out;
  const std::string name = baseName(path);
  const std::string kind = kindOf(name);
  const std::string lang = langForPath(path);
  // The ten minutes start here, so extracting frames or text uses up part of them.
  Ctx ctx = Context::withTimeout(Context::background(), 10min);
  vlm::Chat chat;
  if (kind == "video" || kind == "image") {
    std::vector<std::string> pics;
    if (kind == "video") {
      AiFrames f = houseVideoFrames(path);
      // The comma expression sets the error and then returns out itself.
      if (!f.error.empty() || f.frames.empty()) return out.err = "no input", out;
      pics = std::move(f.frames);
    } else {
      AiPicture p = houseThumb(path);
      if (!p.error.empty() || p.jpeg.empty()) return out.err = "no input", out;
      pics.push_back(std::move(p.jpeg));
    }
    out.err = server.Describe(ctx, lang, pics, &chat);
  } else {
    const std::string excerpt = aiDocExcerpt(path, kExcerpt);
    if (excerpt.empty()) return out.err = "no input", out;
    out.err = server.DescribeText(ctx, lang, name, excerpt, &chat);
  }
  ctx->cancel();
  if (!out.err.empty()) return out;
  out.caption = cutRunes(chat.caption, kCaptionRunes);
  out.tags = cutRunes(chat.tags, kTagRunes);
  out.sec = std::chrono::duration<double>(chat.elapsed).count();
  return out;
}

// The gates run in a fixed order: the model is settled before the speed gate compares its ID, and
// the server starts only once files wait and nothing else needs the machine.
std::chrono::seconds nasAIRound() {
  // 1. Switched on.
  const nasAICfg cfg = nasAIGet();
  if (!cfg.On) {
    nasStopProc("關掉了");
    // Resets the average speed and the session count too, so both start from zero when the
    // captioner is switched on again.
    nasSet([](nasLive& l) { l = nasLive{}; });
    return 600s;
  }
  // 2. Supported here.
  if (nasSupport sup = nasAISupport(); !sup.ok) {
    nasSet([&](nasLive& l) {
      l.State = "unsupported";
      l.Err = sup.detail.empty() ? sup.reason : sup.reason + " " + sup.detail;
    });
    return 3600s;
  }
  // 3, 4. The model, downloaded.
  const nasHWInfo hw = nasAIHardware();
  const vlm::Model m = nasModelFor(cfg, hw);
  const vlm::Installer inst = nasInstaller();
  if (auto d = ensureDownloaded(inst, m)) return *d;
  // 5. Somebody consented.
  if (houseScopes().allowed.empty()) {
    nasStopProc("沒有人同意");
    nasSet([](nasLive& l) {
      l.State = "noFolders";
      l.Pending = 0;
    });
    return 600s;
  }
  // 6, 7. What waits.
  houseEnsureIndexed();
  const HousePending pending = housePending(kRoundFiles, true);
  const int n = pending.total;
  nasSet([&](nasLive& l) { l.Pending = n; });
  // 8. Nothing waits.
  if (pending.paths.empty()) {
    if (nasslot::idleFor(kIdleSecs)) nasStopProc("沒事做 10 分鐘");
    state("idle", true);
    return 180s;
  }
  // 9. The speed waits for the admin.
  if (cfg.Confirmed != m.ID && cfg.TestModel == m.ID && cfg.TestSec > kSpeedLimit) {
    nasStopProc("等管理員確認");
    state("ask");
    return 600s;
  }
  // 10, 11. Someone watches; the processor is busy.
  if (playing()) {
    // Unknown memory is 0 and therefore counts as small: the server is stopped.
    if (hw.RAM < kPlayRAM) nasStopProc("有人在看影片");
    state("playing");
    return 60s;
  }
  if (nasCPUBusy()) {
    state("busy");
    return 120s;
  }
  // 12. The server.
  std::string err;
  std::shared_ptr<vlm::Proc> server = nasEnsureProc(m, &err);
  if (!server) {
    logf("AI 描述（這台）：模型開不起來：%v", err);
    nasSet([&](nasLive& l) {
      l.State = "error";
      l.Err = "start: " + err;
    });
    return 600s;
  }
  // 13, 14. The batch.
  state("working", true);
  nasAwake(true);
  const std::string label = "nas:" + m.Tag;
  int written = 0;
  int counted = 0;  // descriptions not yet added to Done
  int64_t countedAt = 0;
  // Adds the descriptions gathered in memory to Done. Every way out of the batch after a
  // description must go through this or the speed test's write, or the count is lost.
  auto flushCount = [&] {
    if (counted == 0) return;
    (void)nasAIMutate([&](nasAICfg& c) {  // a failed write is ignored, as for every write of the round
      c.Done += counted;
      c.Last = countedAt;
    });
    counted = 0;
  };
  for (const std::string& path : pending.paths) {
    // Tested before each file, so switching off or starting playback ends the batch after the
    // current file at the latest.
    if (!nasAIGet().On || playing()) break;
    const std::string lease = nasLease(path);
    // Another writer holds this file; it is passed over without being marked.
    if (lease.empty()) continue;
    auto& hook = nasTestHooks().describe;
    nasDescribed d = hook ? hook(*server, path) : nasDescribe(*server, path);
    nasUnlease(lease, path);
    nasslot::touch();
    // The fault lies with the file, not the server: it is stored as failed and enters neither Done
    // nor the average.
    if (d.err == "empty" || d.err == "no input") {
      houseSaveCaption(path, "", "", true);
      continue;
    }
    // Any other error is put down to the server. The file stays unmarked, and the next round to
    // reach nasEnsureProc starts a new server.
    if (!d.err.empty()) {
      logf("AI 描述（這台）：模型沒有回應（%v），重新開", d.err);
      nasStopProc("沒有回應");
      flushCount();
      return 60s;
    }
    if (aiBackupSet(path, d.caption, d.tags, label) == 1) {
      aiDevNote("nas", "Tarnhold", label, 1);
      written++;
    }
    const double t = d.sec;
    nasSet([&](nasLive& l) {
      l.Session++;
      // Moving average weighted towards the past: 10 s followed by a 15 s file gives 0.8 * 10 +
      // 0.2 * 15 = 11.
      l.Sec = l.Sec == 0 ? t : 0.8 * l.Sec + 0.2 * t;
    });
    // A confirmed model's count is written once for the batch (each synced write of the
    // settings costs more than a description by the stand-in); a speed test writes at once,
    // with the count so far.
    counted++;
    countedAt = now();
    // Read again because the admin may accept the model in the middle of a batch.
    if (nasAIGet().Confirmed == m.ID) continue;
    enum { kNone, kAccepted, kSlow, kProvisional } outcome = kNone;
    double measured = 0;
    (void)nasAIMutate([&](nasAICfg& c) {
      c.Done += counted;
      c.Last = countedAt;
      counted = 0;
      // The acceptance may also arrive between that read and this lock; the measurement must not
      // overwrite it.
      if (c.Confirmed == m.ID) return;
      if (t <= kSpeedLimit) {
        c.Confirmed = m.ID;
        c.TestSec = round1(t);
        c.TestModel = m.ID;
        c.TestAt = now();
        outcome = kAccepted;
      } else if (c.TestModel == m.ID && c.TestSec != 0) {
        // Second slow measurement: the smaller of the two counts, now positive. After -15, a time
        // of 14 stores 14; a time of 12 or less would have been accepted above.
        c.TestSec = round1(std::min(t, std::fabs(c.TestSec)));
        c.TestAt = now();
        measured = c.TestSec;
        outcome = kSlow;
      } else {
        // The negative sign marks the result as provisional, and the batch goes on to the next
        // file.
        c.TestSec = -t;
        c.TestModel = m.ID;
        c.TestAt = now();
        outcome = kProvisional;
      }
    });  // a failed write here is ignored; the next round measures again
    if (outcome == kAccepted) {
      logf("AI 描述（這台）：%s 測試一張 %s 秒，夠快，開始寫", label, fmt::format("{:.1f}", t));
    } else if (outcome == kSlow) {
      logf("AI 描述（這台）：%s 一張約 %s 秒，比較慢，等管理員確認", label, fmt::format("{:.0f}", measured));
      // This return skips the end of the round, so captions already written need their index save
      // here.
      if (written > 0) saveIndexSoon();
      chans().nasCapWake.tryPush(true);
      return 1s;
    }
  }
  // 15, 16.
  flushCount();
  if (written > 0) {
    saveIndexSoon();
    logf("AI 描述（這台）：%s 寫了 %d 個（平均 %s 秒一個，還有 %d 個）", label, written, fmt::format("{:.1f}", nasLiveGet().Sec),
         std::max(0, n - written));
  }
  // A short pause, since more files may wait; the next round's gates set the longer delays.
  return 2s;
}

void nasAIWorker() {
  seamNote("nasAIWorker");  // the start-order check sees that the server started it
  auto first = scaled(30s);
  if (devMode())
    if (const char* v = std::getenv("TARNHOLD_NASAI_DELAY"); v && *v) {
      char* end = nullptr;
      const double secs = std::strtod(v, &end);
      // The whole text must be a number from 0 to 86400, otherwise the usual delay stays: "1.5"
      // gives 1500 ms, "5x" is ignored.
      if (end && *end == 0 && secs >= 0 && secs <= 86400)
        first = std::chrono::milliseconds(int64_t(secs * 1000));
    }
  sleepFor(first);
  for (;;) {
    std::chrono::seconds d;
    // An exception costs one round, not the worker: it is logged and the loop tries again after a
    // minute.
    try {
      d = nasAIRound();
    } catch (const std::exception& e) {
      logf("錯誤：%v", e.what());
      d = 60s;
    }
    // Keeps the machine awake across the pause between working batches and lets go once a round
    // ends in another state.
    nasAwake(nasLiveGet().State == "working");
    captionWait(chans().nasCapWake, d);
  }
}

}  // namespace th
