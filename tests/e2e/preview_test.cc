#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/http/http.h"
#include "media/cachekey.h"
#include "support/household.h"
#include "support/pdfmake.h"

// Document previews against the real binary and the real office suite.
namespace th::test {
namespace {

namespace fs = std::filesystem;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void docx(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  sh("/usr/bin/python3 -c 'import sys,docx; d=docx.Document(); d.add_paragraph(sys.argv[2]); d.save(sys.argv[1])' '" +
     path + "' '" + text + "'");
}

class PreviewE2E : public Household {
 protected:
  Response preview(Member& m, const std::string& path, const std::string& as = "") {
    std::string q = "/rapi/preview?path=" + http::queryEscape(path);
    if (!as.empty()) q += "&as=" + as;
    RequestOpts o;
    o.timeoutMs = 400000;
    return m.c->get(q, o);
  }
  Json info(Member& m, const std::string& path) { return parseJson(preview(m, path).body); }
  std::vector<std::string> cached() {
    std::vector<std::string> out;
    if (fs::exists(data + "/thumbs/doc"))
      for (auto& e : fs::directory_iterator(data + "/thumbs/doc")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PreviewE2E, DISABLED_InfoConversionCacheAndHeaders) {
  if (!haveTool("soffice")) GTEST_SKIP() << "no LibreOffice";
  const std::string o = base + "/owner";
  docx(o + "/Report.DOCX", "家庭保險合約 第一條");
  std::ofstream(o + "/archive.tar.txt") << "x";
  std::ofstream(o + "/x.ts") << "let a = 1;";
  std::ofstream(o + "/README") << "x";
  std::ofstream(o + "/Notes.pages") << "x";
  std::ofstream(o + "/scan.pdf") << textPdf({"BT /F1 12 Tf 72 700 Td (hello) Tj ET"});
  start(Json{{"shares", Json::array({{{"id", "s1"}, {"path", o}, {"from", "@owner"}, {"to", "ua"}, {"perm", "ro"},
                                      {"noDl", true}}})}});

  Json r = info(own, o + "/Report.DOCX");
  EXPECT_EQ(r, (Json{{"kind", "office"}, {"noDl", false}, {"soffice", true}}));
  EXPECT_EQ(info(own, o + "/archive.tar.txt")["kind"], "text");
  EXPECT_EQ(info(own, o + "/x.ts")["kind"], "text");
  EXPECT_EQ(info(own, o + "/README")["kind"], "");
  EXPECT_EQ(info(own, o + "/Notes.pages")["kind"], "");
  EXPECT_EQ(info(amy, o + "/Report.DOCX")["noDl"], true) << "shared without downloads";
  EXPECT_EQ(parseJson(preview(own, o + "/scan.pdf", "doc").body)["error"], "E:needOffice:");
  EXPECT_EQ(parseJson(preview(own, o + "/x.ts", "doc").body)["error"], "E:needOffice:");
  EXPECT_EQ(parseJson(preview(own, o + "/x.ts", "text").body)["text"], "let a = 1;");

  Response p = preview(own, o + "/Report.DOCX", "prep");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(parseJson(p.body), (Json{{"ok", true}, {"rev", "3"}}));
  struct stat st {};
  ASSERT_EQ(::stat((o + "/Report.DOCX").c_str(), &st), 0);
  const std::string key = fileKey(o + "/Report.DOCX", st);
  ASSERT_EQ(cached(), (std::vector<std::string>{key + "-lo3.pdf"}));
  auto text = popplerText(data + "/thumbs/doc/" + key + "-lo3.pdf");
  ASSERT_TRUE(text);
  EXPECT_NE(squeezeSpace(*text).find("家庭保險合約"), std::string::npos) << *text;
  EXPECT_TRUE(fs::exists(data + "/lo-profile-3/user/registrymodifications.xcu"));

  // A second prep converts nothing.
  auto made = fs::last_write_time(data + "/thumbs/doc/" + key + "-lo3.pdf");
  EXPECT_EQ(preview(own, o + "/Report.DOCX", "prep").status, 200);
  EXPECT_EQ(fs::last_write_time(data + "/thumbs/doc/" + key + "-lo3.pdf"), made);

  Response doc = preview(own, o + "/Report.DOCX", "doc");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.header("Content-Type"), "application/pdf");
  EXPECT_EQ(doc.header("Cache-Control"), "private, no-cache");
  EXPECT_EQ(doc.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(doc.body.substr(0, 5), "%PDF-");
  RequestOpts range;
  range.headers = {{"Range", "bytes=0-3"}};
  Response part = own.c->get("/rapi/preview?as=doc&path=" + http::queryEscape(o + "/Report.DOCX"), range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "%PDF");

  // Saved again: a new rendering.
  struct timespec ts[2] = {{st.st_mtim.tv_sec + 100, 0}, {st.st_mtim.tv_sec + 100, 0}};
  ::utimensat(AT_FDCWD, (o + "/Report.DOCX").c_str(), ts, 0);
  EXPECT_EQ(preview(own, o + "/Report.DOCX", "prep").status, 200);
  EXPECT_EQ(cached().size(), 2u);

  // An HTML rendering left in the cache is served with the sandbox policy.
  std::ofstream(o + "/old.doc") << "x";
  ASSERT_EQ(::stat((o + "/old.doc").c_str(), &st), 0);
  std::ofstream(data + "/thumbs/doc/" + fileKey(o + "/old.doc", st) + ".html") << "<p>hi</p>";
  doc = preview(own, o + "/old.doc", "doc");
  EXPECT_EQ(doc.body, "<p>hi</p>");
  EXPECT_EQ(doc.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(doc.header("Content-Security-Policy"),
            "sandbox; default-src 'none'; img-src data: 'self'; style-src 'unsafe-inline'");
}

}  // namespace
}  // namespace th::test
