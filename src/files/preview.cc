/*
 * Decides how a document is previewed and produces the preview: the head of a text file as clean
 * UTF-8, or an office file turned into PDF by LibreOffice. A request resolves its path, gets a
 * kind from the extension, then goes through previewAs to the text reader or to the cached
 * rendering. A rendering missing from the cache is made under one process-wide lock, in a
 * temporary folder whose PDF is renamed into place. The suite runs with a private profile that
 * loProfile writes before the first run, and with a locale chosen so that non-ASCII file names can
 * be opened.
 */
#include "files/preview.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "base/fs.h"
#include "base/namebytes.h"
#include "base/http/serve.h"
#include "base/process.h"
#include "base/text.h"
#include "files/paths.h"
#include "household/share.h"
#include "media/cachekey.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/local.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {

namespace {

// 1 MiB. readTextPreview allocates the whole buffer up front, even for a tiny file, so raising
// this costs memory per request.
constexpr size_t kTextPreview = 1048576;
std::atomic<int64_t> sofficeDeadlineMs{180000};
std::mutex convertMu;  // one office conversion at a time

// Taking the base name first keeps a dot in a folder name from counting. "a.tar.GZ" gives ".gz",
// "README" gives "", and ".profile" is all extension.
std::string lastExt(std::string_view path) {
  std::string name = baseName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : toLowerAscii(name.substr(dot));
}

// Bad UTF-8 sequences become U+FFFD, one per maximal bad piece.
std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    // Stray continuation bytes and C0/C1, which could only start overlong forms, get length 0. F5
    // to FF get 4 here but are turned away by the c <= 0xF4 test below.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    size_t good = 0;  // bytes of the sequence that are right so far
    if (len != 0 && c <= 0xF4) {
      good = 1;
      // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
      // allow overlong forms, ED the surrogates, and F4 code points above U+10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      if (i + 1 < n && static_cast<unsigned char>(s[i + 1]) >= lo && static_cast<unsigned char>(s[i + 1]) <= hi) {
        good = 2;
        while (good < len && i + good < n && (static_cast<unsigned char>(s[i + good]) & 0xC0) == 0x80) ++good;
      }
    }
    // The len != 0 test matters: an invalid lead has len and good both 0, and taking it as
    // complete would add nothing and loop forever.
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips just the bytes that fitted, so the byte that broke the sequence is read afresh: E4
      // B8 41 gives one U+FFFD, then "A". The minimum of 1 keeps the loop moving when the lead
      // itself was bad.
      i += std::max<size_t>(good, 1);
    }
  }
  return out;
}

std::string docCacheKey(const std::string& path, const struct stat& st) { return fileKey(path, st); }

// Logs the run's error, then just the last line of its output. Trimming first keeps a final
// newline from making that last line empty.
void logConversionFailure(const std::string& path, const SofficeRun& run) {
  logf("文件轉檔失敗（LibreOffice）：%s %v", path, run.error.empty() ? std::string("<nil>") : run.error);
  std::string out = trimSpace(run.output);
  if (out.empty()) return;
  size_t nl = out.rfind('\n');
  logf("LibreOffice 訊息：%s", nl == std::string::npos ? out : out.substr(nl + 1));
}

// Some fonts appear under both a Latin and a native name, since a document may carry either and
// each pair in the profile replaces one exact name.
const char* const kFontNames[] = {
    "PingFang TC", "PingFang SC", "PingFang HK", ".PingFang TC", "蘋方-繁", "苹方-简", "Microsoft JhengHei",
    "Microsoft JhengHei UI", "微軟正黑體", "Microsoft YaHei", "Microsoft YaHei UI", "微软雅黑", "PMingLiU", "新細明體",
    "MingLiU", "細明體", "DFKai-SB", "標楷體", "SimSun", "宋体", "SimHei", "黑体", "NSimSun", "KaiTi", "FangSong",
    "Noto Sans TC", "Noto Sans SC", "Noto Sans CJK TC", "Noto Sans CJK SC", "Noto Serif TC", "Source Han Sans TC",
    "Source Han Sans", "思源黑體", "思源黑体", "MS Gothic", "MS PGothic", "MS Mincho", "Meiryo", "Meiryo UI",
    "Yu Gothic", "Yu Mincho", "游ゴシック", "メイリオ", "Hiragino Sans", "ヒラギノ角ゴシック"};

// Name and value go into the XML as they are, so a caller must escape any value that may hold
// markup characters, as profileXML does for font names.
std::string prop(std::string_view name, std::string_view value) {
  return "<prop oor:name=\"" + std::string(name) + "\" oor:op=\"fuse\"><value>" + std::string(value) + "</value></prop>";
}
std::string item(std::string_view path, std::string_view body) {
  return "<item oor:path=\"" + std::string(path) + "\">" + std::string(body) + "</item>\n";
}

// The profile's settings: CJK typography and locale, the font substitutions, and the
// conversions of outside documents kept to the document itself (no macros, no links out).
std::string profileXML(const std::string& font) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
  x += item("/org.openoffice.Office.Common/I18N/CJK", prop("AsianTypography", "true"));
  x += item("/org.openoffice.Office.Linguistic/General", prop("DefaultLocale_CJK", "zh-TW"));
  x += item("/org.openoffice.Office.Common/Security/Scripting",
            prop("MacroSecurityLevel", "3") + prop("DisableMacrosExecution", "true") +
                prop("BlockUntrustedRefererLinks", "true"));
  if (!font.empty()) {
    x += item("/org.openoffice.Office.Common/Font/Substitution", prop("Replacement", "true"));
    int i = 0;
    for (const char* name : kFontNames) {
      std::string node = "<node oor:name=\"_" + std::to_string(i++) + "\" oor:op=\"replace\">" + prop("Always", "true") +
                         prop("OnScreenOnly", "false") + prop("ReplaceFont", xmlEscape(name)) +
                         prop("SubstituteFont", xmlEscape(font)) + "</node>";
      x += item("/org.openoffice.Office.Common/Font/Substitution/FontPairs", node);
    }
  }
  x += "</oor:items>\n";
  return x;
}

// An "as" that previewAs does not handle falls through to the JSON description, from which a
// client learns the kind before asking for content.
void previewRoute(http::ResponseWriter& w, http::Request& r, const Device& d) {
  std::string path = resolveFor(d, r.query("path"));
  if (!isFile(path)) throw E("noFile");
  const std::string kind = previewKind(path);
  if (previewAs(w, r, path, kind, r.query("as"))) return;
  writeJSON(w, Json{{"kind", kind}, {"noDl", noDownload(d, path)}, {"soffice", !findSoffice().empty()}});
}

}  // namespace

bool previewAs(http::ResponseWriter& w, http::Request& r, const std::string& file, const std::string& kind,
               const std::string& as) {
  // "prep" does the same conversion as "doc" but answers with a short JSON, so a later "doc"
  // request finds the rendering in the cache. The kind is checked first, so no other file reaches
  // the converter.
  if (as == "doc" || as == "prep") {
    if (kind != "office") throw E("needOffice");
    Rendering doc = officePreview(file);
    if (as == "doc") sendPreview(w, r, doc.file, doc.contentType);
    else writeJSON(w, Json{{"ok", true}, {"rev", "3"}});
    return true;
  }
  if (as == "text") {
    if (kind != "text") throw E("noPreview");
    TextPreview t = readTextPreview(file);
    writeJSON(w, Json{{"text", t.text}, {"more", t.more}});
    return true;
  }
  return false;
}

// previewKind compares these exactly with a lowercased extension, so an entry with a capital
// letter would not match.
const std::vector<std::string>& textPreviewExts() {
  static const std::vector<std::string> exts = {
      ".txt", ".md",  ".markdown", ".csv", ".tsv", ".json", ".log", ".xml", ".yml", ".yaml", ".ini", ".conf", ".cfg",
      ".toml", ".srt", ".vtt", ".sql", ".js", ".ts", ".css", ".py", ".go", ".java", ".c", ".h", ".cpp", ".cs",
      ".sh", ".ps1", ".bat", ".rb", ".php", ".swift", ".kt", ".rs", ".html", ".htm"};
  return exts;
}

// A false value gives the same previewKind answer, "", as an extension that is not listed.
const std::map<std::string, bool>& officePreviewExts() {
  static const std::map<std::string, bool> exts = {
      {".doc", true}, {".docx", true}, {".xls", true}, {".xlsx", true}, {".ppt", true},  {".pptx", true},
      {".odt", true}, {".ods", true},  {".odp", true}, {".rtf", true},  {".pages", false}};
  return exts;
}

// Goes by the last extension alone; the content is not looked at. The suite is searched for on
// each call with an office file, so installing it changes the answer without a restart.
std::string previewKind(std::string_view path) {
  std::string ext = lastExt(path);
  if (ext.empty()) return "";
  if (ext == ".pdf") return "pdf";
  const auto& text = textPreviewExts();
  if (std::find(text.begin(), text.end(), ext) != text.end()) return "text";
  auto it = officePreviewExts().find(ext);
  if (it != officePreviewExts().end() && it->second) return findSoffice().empty() ? "needOffice" : "office";
  return "";
}

// Fixed locations come before the lookup by name, and "soffice" before "libreoffice". stat follows
// links, so a link to a regular file counts.
std::string findSoffice() {
  for (const char* p : {"/usr/bin/soffice", "/usr/bin/libreoffice", "/usr/local/bin/soffice", "/snap/bin/libreoffice",
                        "/opt/libreoffice/program/soffice"}) {
    struct stat st {};
    if (::stat(p, &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  std::string p = lookPath("soffice");
  return p.empty() ? lookPath("libreoffice") : p;
}

TextPreview readTextPreview(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw E("noFile");
  std::string buf(kTextPreview, '\0');
  size_t got = 0;
  // One read may return less than asked, so it repeats until the buffer is full or the file ends.
  // An interrupted read is retried; any other error ends the loop and keeps what was read.
  while (got < buf.size()) {
    ssize_t k = ::read(fd, buf.data() + got, buf.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += size_t(k);
  }
  buf.resize(got);
  TextPreview t;
  struct stat st {};
  // Compares raw byte counts, before the byte-order mark or a cut character is removed; otherwise
  // a short file with a mark would claim to have more. A file of 1,048,577 bytes gives true.
  if (::fstat(fd, &st) == 0) t.more = uint64_t(st.st_size) > got;
  ::close(fd);
  std::string_view v = buf;
  if (v.size() >= 3 && v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
  // A character cut at the limit goes; so do up to three last bytes of a text with bad bytes
  // anywhere, which then become U+FFFD.
  for (int i = 0; i < 3 && !v.empty() && !validUtf8Bytes(v); ++i) v.remove_suffix(1);
  // Still needed after the trimming: bad bytes further back survive it, and the text goes into
  // JSON.
  t.text = replaceInvalidUTF8(v);
  return t;
}

Rendering officePreview(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw E("noFile");
  const std::string dir = thumbDir("doc"), key = docCacheKey(path, st);
  // The suffix is part of the cache name: changing it makes existing PDFs go unfound, so documents
  // are converted again.
  const std::string pdf = joinPath(dir, key + "-lo3.pdf"), html = joinPath(dir, key + ".html");
  // The cache is checked before the lock is taken, so a finished rendering is served without
  // waiting for another document's conversion.
  if (isRegularPath(pdf)) return {pdf, "application/pdf"};
  if (isRegularPath(html)) return {html, "text/html; charset=utf-8"};

  std::lock_guard l(convertMu);
  const std::string soffice = findSoffice();
  if (!soffice.empty()) {
    // The work folder lies inside the cache folder so that the rename below stays on one file
    // system; readers then see either no PDF or a complete one.
    std::string tmpl = joinPath(dir, ".lo" + std::string("XXXXXX"));
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + dir + ": " + errnoText(errno));
    const std::string work = tmpl;
    // Removes the work folder on return and on every throw below. It is declared after the lock
    // guard, so it runs while the lock is still held, and the error_code form keeps remove_all
    // from throwing file system errors out of a destructor.
    struct Cleanup {
      std::string p;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } cleanup{work};
    SofficeRun run = runSoffice(soffice, {"-env:UserInstallation=" + fileURL(loProfile()), "--headless", "--invisible",
                                          "--norestore", "--nolockcheck", "--nodefault", "--convert-to", "pdf",
                                          "--outdir", work, path});
    // Success is judged by the PDF, not by the exit status: a run that reports an error but leaves
    // a PDF counts, and a clean exit without one is a failure.
    std::string made = findPDF(work);
    if (!made.empty() && ::rename(made.c_str(), pdf.c_str()) == 0) return {pdf, "application/pdf"};
    logConversionFailure(path, run);
    // Looked into only after a failure, so that the user can be told which part to install instead
    // of getting the general error.
    if (std::string part = officePartMissing(soffice, path); !part.empty()) throw E("previewPart", part);
    throw E("previewFail");
  }
  throw E("needOffice");
}

// Works from the file name and the suite's folder, without running anything. For "a.docx" with no
// libswlo.so beside the program it gives "Writer"; an extension in none of the lists gives "".
std::string officePartMissing(const std::string& soffice, std::string_view path) {
  // Each part is a library of its own in the suite's program folder.
  static const struct {
    const char *part, *lib;
    std::initializer_list<const char*> exts;
  } parts[] = {{"Writer", "libswlo.so", {".doc", ".docx", ".odt", ".rtf"}},
               {"Calc", "libsclo.so", {".xls", ".xlsx", ".ods"}},
               {"Impress", "libsdlo.so", {".ppt", ".pptx", ".odp"}}};
  std::error_code ec;
  // The program found is often a link, such as one in /usr/bin; the libraries lie beside its
  // target.
  const std::filesystem::path real = std::filesystem::canonical(soffice, ec);
  if (ec) return "";
  const std::filesystem::path dir = real.parent_path();
  // Without soffice.bin this is not the suite's own folder, perhaps that of a wrapper script, and
  // a library absent there would prove nothing.
  if (!pathExists((dir / "soffice.bin").string())) return "";
  const std::string ext = lastExt(path);
  for (const auto& p : parts)
    for (const char* e : p.exts)
      if (ext == e) return pathExists((dir / p.lib).string()) ? "" : p.part;
  return "";
}

void sendPreview(http::ResponseWriter& w, http::Request& r, const std::string& file, const std::string& contentType) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Size and time come from the open descriptor, so they describe the file being sent even if
  // another is renamed over its path meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    throw E("noFile");
  }
  w.header().set("Content-Type", contentType);
  // A prefix test, because the type carries a charset parameter. The policy's sandbox keeps
  // scripts in a converted document from running in the browser.
  if (contentType.rfind("text/html", 0) == 0)
    w.header().set("Content-Security-Policy", "sandbox; default-src 'none'; img-src data: 'self'; style-src 'unsafe-inline'");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "private, no-cache");
  // The descriptor is closed here on both ways out, so a throw while sending does not leak it.
  try {
    http::serveFile(w, r, baseName(file), st.st_mtim.tv_sec, fd, st.st_size);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// The first file present wins, so the order is the preference. An empty answer makes profileXML
// leave out the substitutions.
std::string cjkTarget() {
  static const std::pair<const char*, const char*> fonts[] = {
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "Noto Sans CJK TC"},
      {"/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc", "Noto Sans CJK TC"},
      {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "WenQuanYi Micro Hei"}};
  for (const auto& [file, family] : fonts)
    if (pathExists(file)) return family;
  return "";
}

// The settings file doubles as the sign that the profile exists, so it is written last, after its
// folders, parents first. Once it is there the function returns early: a change to profileXML or a
// newly installed font does not reach an existing profile.
std::string loProfile() {
  const std::string data = settings().dataDir, profile = joinPath(data, "lo-profile-3");
  const std::string marker = joinPath(profile, "user/registrymodifications.xcu");
  static std::mutex mu;  // two first conversions write it once
  std::lock_guard l(mu);
  if (pathExists(marker)) return profile;
  std::error_code ec;
  std::filesystem::remove_all(joinPath(data, "lo-profile"), ec);
  std::filesystem::remove_all(joinPath(data, "lo-profile-2"), ec);
  for (const std::string& d : {profile, joinPath(profile, "user"), joinPath(profile, "user/fonts")})
    ::mkdir(d.c_str(), 0755);
  // A failed write is not fatal: the path is returned all the same and the conversion goes ahead
  // with whatever the profile holds.
  try {
    writeFileDirect(marker, profileXML(cjkTarget()), 0644);
  } catch (const std::exception&) {
  }
  return profile;
}

std::string fileURL(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += http::pathEscape(seg);
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (out.empty() || out[0] != '/') out = "/" + out;
  // Turns back the first escaped colon only; later ones stay as %3A.
  size_t colon = out.find("%3A");
  if (colon != std::string::npos) out.replace(colon, 3, ":");
  return "file://" + out;
}

namespace {

// The locale that decides how the suite reads file names: LC_ALL, else LC_CTYPE, else LANG.
std::string ctypeLocale() {
  // The order in which POSIX picks the character-type locale; an empty variable counts as unset.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return "C";
}

// Creates a locale object just to see whether that works; the locale of the server process stays
// unchanged.
bool localeInstalled(const std::string& name) {
  locale_t l = ::newlocale(LC_CTYPE_MASK, name.c_str(), locale_t(0));
  if (!l) return false;
  ::freelocale(l);
  return true;
}

}  // namespace

// The same mutex officePreview takes, and it is not recursive: a thread holding it must not ask
// officePreview for a document that is not cached yet, or it would block itself.
std::mutex& officeConvertLock() { return convertMu; }

// Takes no lock itself; officePreview calls it with the conversion lock held.
SofficeRun runSoffice(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  ProcSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::milliseconds(sofficeDeadlineMs.load());
  spec.captureOut = true;
  spec.mergeErr = true;
  spec.killGroupAtEnd = true;  // soffice.bin never outlives its run
  const char* lang = std::getenv("LANG");
  const char* all = std::getenv("LC_ALL");
  // LANG is enough when neither variable is set. In the other case LC_ALL is needed, since it
  // overrides the rest: with LANG=zh_TW.UTF-8 not installed, the suite gets LC_ALL=C.UTF-8.
  if ((!lang || !*lang) && (!all || !*all)) spec.addEnv.push_back("LANG=C.UTF-8");
  // A locale this machine does not have leaves the suite in plain ASCII, where a file with a
  // Chinese name cannot be opened: it then runs in C.UTF-8.
  else if (!localeInstalled(ctypeLocale())) spec.addEnv.push_back("LC_ALL=C.UTF-8");
  spec.addEnv.insert(spec.addEnv.end(), env.begin(), env.end());
  ProcResult res = runProcess(spec);
  return {std::move(res.out), std::move(res.error)};
}

// readdir gives names in no fixed order, so taking the smallest makes the choice repeatable. The
// comparison is by bytes: "B.pdf" comes before "a.pdf".
std::string findPDF(const std::string& folder) {
  DIR* dp = ::opendir(folder.c_str());
  if (!dp) return "";
  std::vector<std::string> names;
  while (dirent* de = ::readdir(dp)) {
    std::string n = de->d_name;
    if (n.size() >= 4 && toLowerAscii(n.substr(n.size() - 4)) == ".pdf") names.push_back(n);
  }
  ::closedir(dp);
  if (names.empty()) return "";
  return joinPath(folder, *std::min_element(names.begin(), names.end()));
}


void registerPreviewRoutes() {
  localHooks().findSoffice = findSoffice;
  apiRoute("/rapi/preview", previewRoute);
}

// Takes effect for runs started afterwards; one already going keeps the timeout it read at its
// start.
void previewSetSofficeDeadline(std::chrono::milliseconds d) { sofficeDeadlineMs = d.count(); }

}  // namespace th
