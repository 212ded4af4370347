/*
 * Turns photos, videos and indexed document text into input for a caption model. Photos and video
 * thumbnails are read from the thumbnail folders, and only a missing photo picture is made here. A
 * video's duration sets the times of a series of single-frame ffmpeg runs, whose files are read
 * into memory before their private folder goes; the stored thumbnail steps in when too few
 * succeed. Documents are admitted by extension and amount of text, then cut to an excerpt.
 */
#include "ai/inputs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <shared_mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/chan.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/textspace.h"
#include "files/index.h"
#include "media/cachekey.h"
#include "media/colorfix.h"
#include "media/ffmpeg.h"
#include "media/thumb.h"
#include "media/video_list.h"
#include "server/state.h"

namespace th {

const std::array<std::string_view, 16> aiDocExts = {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt",
                                                    ".pptx", ".odt", ".ods", ".odp", ".rtf", ".txt",
                                                    ".md", ".markdown", ".csv", ".tsv"};

std::string_view langNames(std::string_view code) {
  if (code == "zh-TW") return "繁體中文（台灣用語）";
  if (code == "en") return "English";
  if (code == "ja") return "日本語";
  return "";
}

namespace {

std::string statError(const std::string& path, int err) { return "stat " + path + ": " + std::strerror(err); }

AiPicture readPicture(const std::string& file) {
  ReadResult r = readFile(file);
  if (!r.ok()) return {"", "open " + file + ": " + std::strerror(r.err)};
  return {std::move(r.data), ""};
}

// Runs one fast-seek frame grab into out (made first with mode 0600, which ffmpeg keeps);
// the JPEG bytes, or "" when the run or the file failed.
std::string grabFrame(const std::string& ffmpeg, const std::vector<std::string>& input, const std::string& at,
                      const std::string& filter, const std::string& out) {
  // O_EXCL refuses a name that already exists. The descriptor is closed at once because ffmpeg
  // opens the file by its path.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  ::close(fd);
  // Placed before the input, -ss seeks in the input instead of decoding everything up to that
  // time.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-ss", at};
  args.insert(args.end(), input.begin(), input.end());
  // The output file already exists, so -y is needed for ffmpeg to overwrite it. Audio, subtitles
  // and data streams are switched off.
  args.insert(args.end(), {"-map", "0:v:0", "-an", "-sn", "-dn", "-frames:v", "1", "-vf", filter, "-q:v", "5",
                           "-y", out});
  ToolRun r;
  {
    // The slot is held for the ffmpeg run alone and is free again before the result is read.
    SlotGuard slot(imageSlots());
    r = runTool(std::chrono::seconds(90), ffmpeg, args);
  }
  if (!r.ok()) return "";
  // A run can succeed without writing a picture, for example on a seek past the end; the file is
  // then still empty and "" is returned.
  ReadResult f = readFile(out);
  return f.ok() ? std::move(f.data) : "";
}

}  // namespace

ThumbTmpDir::ThumbTmpDir(const char* prefix) {
  std::string tmpl = thumbDir("tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name into tmpl, so path_ is set only after success.
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

ThumbTmpDir::~ThumbTmpDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The overload with an error code is used because an exception must not leave a destructor.
  std::filesystem::remove_all(path_, ec);
}

AiPicture houseThumb(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {"", statError(path, errno)};
  const std::string cache = pThumbPath(path, st, 640);
  if (!isRegularPath(cache)) {
    std::string err;
    {
      SlotGuard slot(imageSlots());
      err = makeThumb(path, cache, 640);
    }
    if (!err.empty()) return {"", err};
  }
  return readPicture(cache);
}

AiPicture houseVideoThumb(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {"", statError(path, errno)};
  // Nothing is made here: without the worker's file, reading fails and the result carries the
  // error.
  return readPicture(thumbDir("v") + "/" + fileKey(path, st) + ".jpg");
}

int videoDuration(const std::string& ffmpeg, const std::string& path, const struct stat& info) {
  // A recorded duration saves an ffmpeg run.
  if (int64_t d = vThumbDuration(path, info); d > 0) return int(std::min<int64_t>(d, INT32_MAX));
  std::vector<std::string> args = {"-hide_banner"};
  std::vector<std::string> input = ffInput(path);
  args.insert(args.end(), input.begin(), input.end());
  // Without an output file ffmpeg prints the input's details to stderr and exits with an error, so
  // the exit status is not looked at.
  ToolRun r = runTool(std::chrono::seconds(60), ffmpeg, args);
  static const RE2 re(R"(Duration: (\d+):(\d+):(\d+))");
  int64_t h = 0, m = 0, s = 0;
  if (!RE2::PartialMatch(r.err, re, &h, &m, &s)) return 0;
  // "Duration: 01:02:03.50" gives 3600 + 120 + 3 = 3723; the fraction is dropped.
  return int(std::min<int64_t>(h * 3600 + m * 60 + s, INT32_MAX));
}

AiFrames houseVideoFrames(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, 0, statError(path, errno)};
  auto fallBack = [&]() -> AiFrames {
    AiPicture t = houseVideoThumb(path);
    if (!t.error.empty()) return {{}, 0, t.error};
    return {{std::move(t.jpeg)}, 0, ""};
  };
  const std::string ffmpeg = findFFmpeg();
  if (ffmpeg.empty()) return fallBack();
  const int d = videoDuration(ffmpeg, path, st);
  if (d <= 0) return fallBack();
  const int n = d <= 300 ? 5 : 10;
  std::vector<std::string> frames;
  {
    // The folder lives only in this block, so it is removed before the fallback or the return
    // below; by then the frames are in memory.
    ThumbTmpDir dir("hf");
    if (dir.path().empty()) return fallBack();
    const std::vector<std::string> input = ffInput(path);
    const std::string filter = ffJPEGFilter(ffmpeg, input, "scale=512:-2");
    for (int i = 0; i < n; ++i) {
      // The middle of each of n equal parts, which keeps away from the very start and end: 100 s
      // with 5 frames gives 10.0, 30.0, 50.0, 70.0 and 90.0.
      const std::string at = fmt::format("{:.1f}", (i + 0.5) * d / n);
      std::string jpeg = grabFrame(ffmpeg, input, at, filter, dir.path() + fmt::format("/{:02d}.jpg", i));
      // A failed grab is skipped and the rest stay in time order.
      if (!jpeg.empty()) frames.push_back(std::move(jpeg));
    }
  }
  if (frames.size() > 1) return {std::move(frames), d, ""};
  return fallBack();
}

bool aiDocEligible(const IdxEntry& e) {
  if (const std::string_view k = e.Kind; k == "image" || k == "video") return false;
  // Extensions without their dot, lower-cased, one number each (none is longer than 8).
  auto code = [](std::string_view ext) {
    // Each character fills one byte, the first one lowest: "md" and "MD" both give 0x646D. Eight
    // characters fill the 64 bits.
    uint64_t c = 0;
    for (size_t i = 0; i < ext.size(); ++i)
      c |= uint64_t(uint8_t(ext[i] >= 'A' && ext[i] <= 'Z' ? ext[i] + 32 : ext[i])) << (8 * i);
    return c;
  };
  static const std::array<uint64_t, aiDocExts.size()> codes = [&] {
    std::array<uint64_t, aiDocExts.size()> c{};
    for (size_t i = 0; i < c.size(); ++i) c[i] = code(aiDocExts[i].substr(1));
    return c;
  }();
  std::string_view p = e.Path;
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = p.substr(dot + 1);
  // Must come before code(ext), as a ninth character would shift past 64 bits. A slash means the
  // dot belongs to a folder, as in "a.b/readme".
  if (ext.size() > 8 || ext.find('/') != std::string_view::npos) return false;  // not an extension of the name
  if (std::find(codes.begin(), codes.end(), code(ext)) == codes.end()) return false;
  std::string_view text = trimSpaceView(e.Text.str());
  size_t points = 0;
  // Counts the bytes that start a UTF-8 code point, skipping continuation bytes (10xxxxxx), and
  // stops at the twentieth, so long texts are not walked to the end.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80 && ++points >= 20) return true;
  return false;
}

std::string aiDocExcerpt(const std::string& path, size_t n) {
  idxLoad();
  IdxText text;
  {
    IdxTable& t = idx();
    std::shared_lock l(t.mu);
    if (auto it = t.entries.find(path); it != t.entries.end()) text = it->second->Text;
  }
  return docExcerptOf(text.str(), n);
}

std::string docExcerptOf(std::string_view text, size_t n) {
  std::string s = collapseSpace(text);
  if (runeCount(s) <= n) return s;
  // The ellipsis comes on top of n, so a cut text has n + 1 code points.
  return cutRunes(s, n) + "…";
}

std::vector<std::string> householdLangs() {
  StatePtr s = LoadState();
  std::vector<std::string> out;
  auto add = [&](const std::string& code) {
    if (langNames(code).empty()) return;
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  };
  // The order of these calls is the order of the result: owner "en", server "zh-TW" and a member
  // with "en" give "en", "zh-TW".
  if (s->Own) add(s->Own->Lang);
  add(s->Lang);
  for (const User& u : s->Users) add(u.Lang);
  return out;
}

}  // namespace th
