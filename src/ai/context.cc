/*
 * Builds the material for answering a question about the household's files: it searches the index,
 * keeps hits inside the device's scopes, and writes one numbered block per hit, then the question,
 * into a prompt text. Images contribute their caption data and other files their indexed text
 * until a shared byte budget runs out; a PDF whose text was not used may be attached whole. One
 * number ties a block, its attachment and its source together. Each index entry is copied under
 * the read lock, which is released before a PDF is read.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "ai/assistant.h"
#include "base/codec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/regfile.h"
#include "base/text.h"
#include "files/index.h"
#include "files/paths.h"
#include "files/search.h"
#include "household/share.h"
#include "server/errors.h"

namespace th {

namespace {

void (*searchHook)(const std::string&) = nullptr;

constexpr const char* kCutMark = "…（以下省略）";

// At most `n` bytes of `s`, never ending inside a character: the bytes of a character the
// cut would split are left out with it.
std::string_view cutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // A continuation byte at the cut means a character straddles it, so the cut moves back to that
  // character's first byte: for "a資" (1 + 3 bytes) and n = 3 it goes 3, 2, 1 and leaves "a".
  size_t c = n;
  while (c > 0 && (static_cast<unsigned char>(s[c]) & 0xC0) == 0x80) c--;
  return s.substr(0, c);
}

// "YYYY/MM/DD HH:MM" in local time; "" when the time is unknown.
std::string takenText(int64_t t) {
  if (t <= 0) return "";
  const time_t tt = static_cast<time_t>(t);
  struct tm lt {};
  if (!localtime_r(&tt, &lt)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &lt);
  return buf;
}

bool isPdfPath(const std::string& path) { return fileExt(path) == ".pdf"; }

// The whole of a file the device may download, below the attachment limit, as a download
// reads it: the rights are those of the file really opened, whatever links led there.
std::optional<std::string> readAttachable(const Device& d, const std::string& path) {
  struct stat st {};
  Fd f(openRegularFile(path, &st));
  if (f.fd < 0 || st.st_size >= kCtxPdfMax) return std::nullopt;
  try {
    const std::string real = fdPath(f.fd);
    // A refusal arrives here as an exception and only means no attachment; the rest of the context
    // is still built.
    checkReal(d, real, false);
    if (noDownload(d, real)) return std::nullopt;
  } catch (const apiErr&) {
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, size_t(n));
    if (int64_t(data.size()) >= kCtxPdfMax) return std::nullopt;  // it grew meanwhile
  }
  return data;
}

}  // namespace

void aiSetSearchHook(void (*hook)(const std::string&)) { searchHook = hook; }

Json aiContext(const Device& d, const std::string& question, const std::vector<std::string>& queries) {
  const AISet rec = aiReady(d);
  const std::vector<std::string> scopes = aiScopes(d, rec);
  const std::string q = trimSpace(question);
  if (q.empty()) throw E("badAction");

  // At most three of the given queries run, with the question itself as the last search: five
  // queries give four searches, or fewer once enough hits are taken.
  std::vector<std::string> asked(queries.begin(), queries.begin() + std::min<size_t>(queries.size(), 3));
  asked.push_back(q);
  std::vector<Hit> taken;
  std::unordered_set<std::string> seen;
  for (const std::string& query : asked) {
    if (taken.size() >= kCtxHits) break;
    if (searchHook) searchHook(query);
    auto [hits, parsed] = searchIndexFor(d, query, kCtxHits);
    for (Hit& h : hits) {
      if (taken.size() >= kCtxHits) break;
      if (seen.count(h.Path)) continue;
      bool inside = false;
      for (const std::string& s : scopes) inside = inside || within(s, h.Path);
      if (!inside) continue;
      // A path is marked only when it is accepted, so a file found by several searches keeps the
      // place of its first hit.
      seen.insert(h.Path);
      taken.push_back(std::move(h));
    }
  }

  std::string text = "資料：\n";
  Json docs = Json::array(), sources = Json::array();
  if (taken.empty()) text += "（在允許的資料夾裡找不到相關的檔案）\n";
  size_t budget = kCtxBudget, attached = 0;
  for (size_t i = 0; i < taken.size(); i++) {
    const Hit& h = taken[i];
    const int64_t n = int64_t(i) + 1;
    // Stays at its defaults when the file left the index after the search; the block then rests on
    // the hit's own fields.
    IdxEntry e;
    {
      std::shared_lock l(idx().mu);
      auto it = idx().entries.find(h.Path);
      if (it != idx().entries.end()) e = *it->second;
    }
    text += sprintf("<資料 編號=\"%d\">\n%s（資料夾：%s，修改：%s）\n", n, h.Name, h.Dir, h.MTime);
    if (e.Kind == "image") {
      text += "照片。拍攝：" + takenText(e.Taken) + "。地點：" + e.Place + "。描述：" +
              (e.Caption.empty() ? std::string("（尚未描述）") : e.Caption.str()) + "。關鍵字：" + e.Tags.str() + "\n";
    } else if (!trimSpace(e.Text.str()).empty() && budget > 0) {  // a scan's text is page breaks only
      const size_t limit = std::min(budget, kCtxBlockText);
      std::string block;
      if (e.Text.size() > limit) {
        block = std::string(cutUtf8(e.Text.str(), limit)) + kCutMark;
      } else {
        block = e.Text.str();
      }
      text += block + "\n";
      // The cut mark is not part of the limit, so a block can be larger than what is left: with
      // 100 bytes left, a cut block can have 100 plus the mark's 21. The inner min stops the
      // unsigned budget at 0 instead of letting it wrap.
      budget -= std::min(budget, block.size());
    } else if (isPdfPath(h.Path) && attached < kCtxPdfs && h.Size < kCtxPdfMax && !noDownload(d, h.Path)) {
      if (std::optional<std::string> pdf = readAttachable(d, h.Path)) {
        // Only a PDF that was really read uses up one of the attachment places.
        attached++;
        docs.push_back(toJson(aiDoc{.N = n, .Title = sprintf("[%d] %s", n, h.Name), .Data = b64Encode(*pdf)}));
        text += sprintf("（PDF 全文附在文件 [%d]）\n", n);
      }
    } else {
      text += "（沒有可讀的文字內容）\n";
    }
    text += "</資料>\n";
    sources.push_back(toJson(Source{.N = n, .Path = h.Path, .Name = h.Name, .Kind = h.Kind, .Dir = h.Dir}));
  }
  text += "\n問題：" + q;
  return Json{{"system", aiSystemPrompt()},
              {"model", rec.Model.empty() ? kAIAnswerModel : rec.Model},
              {"text", text},
              {"docs", docs},
              {"sources", sources}};
}

}  // namespace th
