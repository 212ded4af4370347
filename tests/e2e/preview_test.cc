/*
 * Asks the preview route for several kinds of files and checks the replies, the headers and the
 * cache under thumbs/doc. The first test converts with the real office suite, the second looks at
 * how text files are cut and decoded, and the last two put a small script in the suite's place to
 * watch the locale and the order of conversions. Without a form the route only describes a file;
 * with one it prepares a rendering, delivers it or returns the text. A rendering is cached under a
 * key made from the path and the file's stat data, so a new modification time means a new entry.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "base/http/http.h"
#include "media/cachekey.h"
#include "support/household.h"
#include "support/mntns.h"
#include "support/pdfmake.h"

// Document previews against the real binary and the real office suite.
namespace th::test {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT returns only from this helper; the test is marked as failed but its caller goes
// on. Commands wrap their arguments in single quotes, so paths and texts must not contain one.
void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Path and text are handed over as arguments and not written into the Python code, so the text
// needs no escaping for Python.
void docx(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  sh("/usr/bin/python3 -c 'import sys,docx; d=docx.Document(); d.add_paragraph(sys.argv[2]); d.save(sys.argv[1])' '" +
     path + "' '" + text + "'");
}

// A DOCX whose one picture is not inside it but linked by a file address (`target`).
void linkedImageDocx(const std::string& path, const std::string& target) {
  fs::create_directories(fs::path(path).parent_path());
  // The script lets the library build a valid document with the picture inside, then copies the
  // archive entry by entry. It drops the media files, points the relation to the outside address
  // and turns the embed reference into a link. All three changes are needed for a document that
  // depends on the linked file.
  const std::string py = R"PY(
import sys, re, zipfile, docx
out, target, png = sys.argv[1], sys.argv[2], sys.argv[3]
d = docx.Document()
d.add_paragraph("picture by link")
d.add_picture(png)
tmp = out + ".tmp"
d.save(tmp)
zin = zipfile.ZipFile(tmp)
zout = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
for it in zin.infolist():
    data = zin.read(it.filename)
    if it.filename.startswith("word/media/"):
        continue
    if it.filename == "word/_rels/document.xml.rels":
        data = re.sub(r'Target="media/[^"]+"', 'Target="%s" TargetMode="External"' % target, data.decode()).encode()
    if it.filename == "word/document.xml":
        data = data.decode().replace("r:embed=", "r:link=").encode()
    zout.writestr(it, data)
zout.close()
)PY";
  const std::string script = path + ".py", png = path + ".png";
  std::ofstream(script) << py;
  sh("convert -size 48x48 xc:red '" + png + "'");
  sh("/usr/bin/python3 '" + script + "' '" + path + "' '" + target + "' '" + png + "'");
  // The helper files go again, so the document is left alone in its folder.
  fs::remove(script);
  fs::remove(png);
  fs::remove(path + ".tmp");
}

class PreviewE2E : public Household {
 protected:
  // Without a form the reply is the description that info() parses. The long timeout leaves room
  // for a real conversion.
  Response preview(Member& m, const std::string& path, const std::string& as = "") {
    std::string q = "/rapi/preview?path=" + http::queryEscape(path);
    if (!as.empty()) q += "&as=" + as;
    RequestOpts o;
    o.timeoutMs = 400000;
    return m.c->get(q, o);
  }
  Json info(Member& m, const std::string& path) { return parseJson(preview(m, path).body); }
  // Sorted because a directory is listed in no fixed order. A cache folder that does not exist yet
  // counts as empty.
  std::vector<std::string> cached() {
    std::vector<std::string> out;
    if (fs::exists(data + "/thumbs/doc"))
      for (auto& e : fs::directory_iterator(data + "/thumbs/doc")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PreviewE2E, RealOfficeSuite) {
  // The suite makes the renderings, and pdfimages is needed to show that a picture is absent from
  // one.
  if (!haveTool("soffice") || !haveTool("pdfimages")) GTEST_SKIP() << "no LibreOffice or poppler";
  const std::string o = base + "/owner";
  docx(o + "/Report.DOCX", "家庭保險合約 第一條");
  std::ofstream(o + "/archive.tar.txt") << "x";
  std::ofstream(o + "/x.ts") << "let a = 1;";
  std::ofstream(o + "/README") << "x";
  std::ofstream(o + "/Notes.pages") << "x";
  std::ofstream(o + "/scan.pdf") << textPdf({"BT /F1 12 Tf 72 700 Td (hello) Tj ET"});
  // Ben's picture, which Mom's document names by its file address.
  fs::create_directories(b);
  sh("convert -size 48x48 xc:blue '" + b + "/secret.png'");
  linkedImageDocx(o + "/letter/linked.docx", "file://" + b + "/secret.png");
  // Profiles of older versions go when the new one is made.
  fs::create_directories(data + "/lo-profile/user");
  fs::create_directories(data + "/lo-profile-2");
  start(Json{{"shares", Json::array({{{"id", "s1"}, {"path", o}, {"from", "@owner"}, {"to", "ua"}, {"perm", "ro"},
                                      {"noDl", true}}})}});

  Json r = info(own, o + "/Report.DOCX");
  EXPECT_EQ(r, (Json{{"kind", "office"}, {"noDl", false}, {"soffice", true}}));
  // The last extension decides the kind. A file without one, or with one that is not known, gets
  // an empty kind.
  EXPECT_EQ(info(own, o + "/archive.tar.txt")["kind"], "text");
  EXPECT_EQ(info(own, o + "/x.ts")["kind"], "text");
  EXPECT_EQ(info(own, o + "/README")["kind"], "");
  EXPECT_EQ(info(own, o + "/Notes.pages")["kind"], "");
  EXPECT_EQ(info(amy, o + "/Report.DOCX")["noDl"], true) << "shared without downloads";
  // The doc and prep forms are for office files only; a PDF or a source file is turned away with
  // the same error.
  EXPECT_EQ(parseJson(preview(own, o + "/scan.pdf", "doc").body)["error"], "E:needOffice:");
  EXPECT_EQ(parseJson(preview(own, o + "/x.ts", "doc").body)["error"], "E:needOffice:");
  EXPECT_EQ(parseJson(preview(own, o + "/x.ts", "prep").body)["error"], "E:needOffice:");
  EXPECT_EQ(parseJson(preview(own, o + "/x.ts", "text").body)["text"], "let a = 1;");
  EXPECT_EQ(parseJson(preview(own, o + "/scan.pdf", "text").body)["error"], "E:noPreview:");
  // Only the prefix is compared, so the test accepts any error but no rendering.
  EXPECT_EQ(parseJson(preview(ben, o + "/Report.DOCX", "prep").body)["error"].get<std::string>().substr(0, 2), "E:")
      << "Ben has no right to Mom's folder";

  Response p = preview(own, o + "/Report.DOCX", "prep");
  ASSERT_EQ(p.status, 200) << p.body;
  // The revision matches the number in the cache name, "-lo3.pdf", and in the profile folder,
  // "lo-profile-3".
  EXPECT_EQ(parseJson(p.body), (Json{{"ok", true}, {"rev", "3"}}));
  struct stat st {};
  ASSERT_EQ(::stat((o + "/Report.DOCX").c_str(), &st), 0);
  // The same key function as the server's is applied to the file's current stat data, which gives
  // the exact name to expect in the cache.
  const std::string key = fileKey(o + "/Report.DOCX", st);
  ASSERT_EQ(cached(), (std::vector<std::string>{key + "-lo3.pdf"})) << "no work folder stays behind";
  auto text = popplerText(data + "/thumbs/doc/" + key + "-lo3.pdf");
  ASSERT_TRUE(text);
  // White space is squeezed first, because text taken from a PDF can be broken up by spaces and
  // line ends.
  EXPECT_NE(squeezeSpace(*text).find("家庭保險合約"), std::string::npos) << *text;

  // The profile: made once, old ones gone, every one of the 45 fonts mapped to the CJK font.
  const std::string marker = data + "/lo-profile-3/user/registrymodifications.xcu";
  EXPECT_FALSE(fs::exists(data + "/lo-profile"));
  EXPECT_FALSE(fs::exists(data + "/lo-profile-2"));
  {
    const std::string xml = readFile(marker);
    // One match for each font mapped to the replacement, so the count shows that none is left out.
    const std::regex pair("SubstituteFont\" oor:op=\"fuse\"><value>Noto Sans CJK TC</value>");
    EXPECT_EQ(std::distance(std::sregex_iterator(xml.begin(), xml.end(), pair), std::sregex_iterator()), 45) << xml;
  }

  // A second prep converts nothing.
  auto made = fs::last_write_time(data + "/thumbs/doc/" + key + "-lo3.pdf");
  EXPECT_EQ(preview(own, o + "/Report.DOCX", "prep").status, 200);
  // An unchanged write time proves that the cached file was used and not written again.
  EXPECT_EQ(fs::last_write_time(data + "/thumbs/doc/" + key + "-lo3.pdf"), made);
  EXPECT_EQ(cached().size(), 1u);

  Response doc = preview(own, o + "/Report.DOCX", "doc");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.header("Content-Type"), "application/pdf");
  EXPECT_EQ(doc.header("Cache-Control"), "private, no-cache");
  EXPECT_EQ(doc.header("X-Content-Type-Options"), "nosniff");
  // A PDF is sent without a content policy; only the HTML rendering further down gets one.
  EXPECT_EQ(doc.header("Content-Security-Policy"), "");
  EXPECT_EQ(doc.body.substr(0, 5), "%PDF-");
  RequestOpts range;
  // Bytes 0 to 3 include both ends, so four bytes come back with status 206.
  range.headers = {{"Range", "bytes=0-3"}};
  Response part = own.c->get("/rapi/preview?as=doc&path=" + http::queryEscape(o + "/Report.DOCX"), range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "%PDF");

  // Saved again: a new rendering beside the old one; the profile is not made again.
  fs::create_directories(data + "/lo-profile");
  // A modification time 100 s later changes the cache key, while the rendering under the old key
  // stays. That makes two entries.
  struct timespec ts[2] = {{st.st_mtim.tv_sec + 100, 0}, {st.st_mtim.tv_sec + 100, 0}};
  ::utimensat(AT_FDCWD, (o + "/Report.DOCX").c_str(), ts, 0);
  EXPECT_EQ(preview(own, o + "/Report.DOCX", "prep").status, 200);
  EXPECT_EQ(cached().size(), 2u);
  // Preparing the profile would have deleted this folder, as it did the first time. Its presence
  // shows that the step was skipped.
  EXPECT_TRUE(fs::exists(data + "/lo-profile")) << "the profile was prepared again";

  // A picture linked from outside the document's folder stays out of the rendering.
  Response linked = preview(own, o + "/letter/linked.docx", "doc");
  ASSERT_EQ(linked.status, 200) << linked.body;
  const std::string lpdf = tmp.path() + "/linked.pdf";
  std::ofstream(lpdf, std::ios::binary) << linked.body;
  auto ltext = popplerText(lpdf);
  ASSERT_TRUE(ltext);
  // The paragraph must be there, otherwise an empty rendering would also pass the picture check
  // below.
  EXPECT_NE(ltext->find("picture by link"), std::string::npos);
  ToolRun images = runTool({"pdfimages", "-list", lpdf});
  ASSERT_EQ(images.exitCode, 0);
  // The tool prints two heading lines and then one line per picture, so two line ends mean no
  // picture.
  EXPECT_EQ(std::count(images.out.begin(), images.out.end(), '\n'), 2) << "no picture below the heading:\n" << images.out;

  // An HTML rendering left in the cache is served with the sandbox policy.
  std::ofstream(o + "/old.doc") << "x";
  ASSERT_EQ(::stat((o + "/old.doc").c_str(), &st), 0);
  // Placed by hand under the key for the file as it is now, so old.doc has to be written before
  // its stat data is read.
  std::ofstream(data + "/thumbs/doc/" + fileKey(o + "/old.doc", st) + ".html") << "<p>hi</p>";
  doc = preview(own, o + "/old.doc", "doc");
  EXPECT_EQ(doc.body, "<p>hi</p>");
  EXPECT_EQ(doc.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(doc.header("Content-Security-Policy"),
            "sandbox; default-src 'none'; img-src data: 'self'; style-src 'unsafe-inline'");
  EXPECT_EQ(doc.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(PreviewE2E, TextHeads) {
  const std::string o = base + "/owner";
  // The reply holds at most this many bytes of a file. A file of exactly this size is complete,
  // and one byte more sets the "more" flag.
  const size_t mib = 1048576;
  fs::create_directories(o);
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(o + "/" + name, std::ios::binary) << bytes;
  };
  put("exact.txt", std::string(mib, 'a'));
  put("over.txt", std::string(mib + 1, 'a'));
  std::string cut(mib - 1, 'a');
  // The first byte of the character is the last one inside the limit. It cannot be shown alone and
  // is dropped, which leaves 1048575 bytes.
  cut.append("\xE6\x97\xA9" "tail");  // 早 cut after its first byte
  put("cut.txt", cut);
  // The three bytes of the mark at the start are removed: nine bytes in the file, six in the text.
  put("bom.md", "\xEF\xBB\xBF" "早安");
  // Nine bytes become twelve: a, b and the first comma stay as they are, and each of the three bad
  // bytes turns into a three-byte U+FFFD.
  put("bad.csv", "a\xFF" "b,\xC0\xAF,c\n");  // bad bytes: the last three go, the rest become U+FFFD
  start();
  struct {
    const char* name;
    bool more;
    // Counted in bytes after decoding, so a replaced byte counts as three.
    size_t size;
    std::string tail;
  } cases[] = {{"exact.txt", false, mib, "a"},
               {"over.txt", true, mib, "a"},
               {"cut.txt", true, mib - 1, "a"},
               {"bom.md", false, 6, "早安"},
               {"bad.csv", false, 12, "a\xEF\xBF\xBD" "b,\xEF\xBF\xBD\xEF\xBF\xBD"}};
  for (auto& c : cases) {
    Json j = parseJson(preview(own, o + "/" + c.name, "text").body);
    ASSERT_TRUE(j.contains("text")) << c.name << ": " << j.dump();
    const std::string t = j["text"];
    EXPECT_EQ(j["more"], c.more) << c.name;
    EXPECT_EQ(t.size(), c.size) << c.name;
    // The end of the text is compared rather than the whole, which keeps a failure message short
    // for the files of 1 MiB.
    EXPECT_EQ(t.substr(t.size() - std::min(t.size(), c.tail.size())), c.tail) << c.name;
  }
}

// A stand-in for the office suite, bound over /usr/bin/soffice in the server's own mount
// namespace. It notes its locale, fails loudly when a second one runs beside it, and leaves
// a PDF in its output folder like the real one.
class StandInE2E : public PreviewE2E {
 protected:
  // The script adds its lines to calls, while the busy folder exists only as long as one run
  // lasts.
  std::string calls = tmp.path() + "/calls", busy = tmp.path() + "/busy";
  std::unique_ptr<MountNsBin> ns;
  void SetUp() override {
    // A bind mount needs an existing file to cover, so the tests are skipped where the suite is
    // not installed.
    if (!fs::exists("/usr/bin/soffice")) GTEST_SKIP() << "nothing to stand in for";
    const std::string standin = tmp.path() + "/soffice";
    // mkdir either creates the folder or fails in one step, so it serves as the lock: a second run
    // beside the first finds it there and notes "overlap". The loop picks the argument that
    // follows --outdir. The sleep of one second holds the lock long enough for a parallel run to
    // be noticed, and rmdir frees it for the next one.
    std::ofstream(standin) << "#!/bin/sh\n"
                              "mkdir '" + busy + "' 2>/dev/null || echo overlap >> '" + calls + "'\n"
                              "echo \"LANG=[$LANG] LC_ALL=[$LC_ALL]\" >> '" + calls + "'\n"
                              "out=; prev=; for a; do [ \"$prev\" = --outdir ] && out=$a; prev=$a; done\n"
                              "sleep 1\n"
                              "printf '%%PDF-1.4 stand-in' > \"$out/x.pdf\"\n"
                              "rmdir '" + busy + "'\n";
    ::chmod(standin.c_str(), 0755);
    ns = std::make_unique<MountNsBin>(std::vector<std::string>{"--bind", standin + "=/usr/bin/soffice"});
    if (!ns->ok()) GTEST_SKIP() << "no mount namespace here";
  }
  void startWith(const Env& env) {
    ServerProc::Options opt;
    opt.env = env;
    start(nullptr, opt);
  }
  // Two conversions asked for at once.
  void convertTwo() {
    std::ofstream(owner + "/one.docx") << "one";
    std::ofstream(a + "/two.docx") << "two";
    // Both requests run in threads of their own before either result is awaited; done one after
    // the other they could never overlap.
    auto first = std::async(std::launch::async, [&] { return preview(own, owner + "/one.docx", "prep").status; });
    auto second = std::async(std::launch::async, [&] { return preview(amy, a + "/two.docx", "prep").status; });
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 200);
  }
};

TEST_F(StandInE2E, AUTF8LocaleIsAddedWhenNoneIsSetAndConversionsTakeTurns) {
  startWith({{"LANG", ""}, {"", "LC_ALL"}});
  convertTwo();
  // The whole file is compared: two lines mean two runs, and the absence of "overlap" means that
  // the second one waited for the first.
  EXPECT_EQ(readFile(calls), "LANG=[C.UTF-8] LC_ALL=[]\nLANG=[C.UTF-8] LC_ALL=[]\n");
}

TEST_F(StandInE2E, TheServersOwnLocaleIsKept) {
  // LANG is already set this time, and the script must see that value, once for each of the two
  // runs.
  startWith({{"LANG", "C.UTF-8"}, {"", "LC_ALL"}});
  convertTwo();
  EXPECT_EQ(readFile(calls), "LANG=[C.UTF-8] LC_ALL=[]\nLANG=[C.UTF-8] LC_ALL=[]\n");
}

}  // namespace
}  // namespace th::test
