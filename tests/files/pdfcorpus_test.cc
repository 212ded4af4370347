#include <gtest/gtest.h>

#include <fstream>

#include "files/pdftext.h"
#include "support/jspeer.h"
#include "support/pdfmake.h"
#include "support/tempdir.h"

using namespace th;

// A corpus made here by reportlab (standard, TrueType and CID fonts), LibreOffice (CJK text in
// the Noto fonts), qpdf (object streams, every encryption kind, a user password), cut copies
// and copies with bytes before the header: every file the manifest calls readable gives the
// characters pdftotext gives, in its order; the others give the empty text.
TEST(PdfCorpus, AgreesWithPdftotext) {
  if (!test::haveTool("pdftotext") || !test::haveTool("qpdf") ||
      test::runTool({"/usr/bin/python3", "-c", "import reportlab"}).exitCode != 0)
    GTEST_SKIP() << "pdftotext, qpdf or reportlab missing";
  test::TempDir dir;
  ASSERT_EQ(test::runTool({"/usr/bin/python3", test::sourceDir() + "/tests/files/pdfcorpus.py", dir.path(), "8"},
                          600000)
                .exitCode,
            0);
  std::ifstream manifest(dir.file("manifest.tsv"));
  std::string line;
  int files = 0, compared = 0, libreoffice = 0;
  while (std::getline(manifest, line)) {
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string name = line.substr(0, tab), expect = line.substr(tab + 1), path = dir.file(name);
    std::string ours = pdfText(path, 1 << 20);
    files++;
    if (name.rfind("lo-", 0) == 0) libreoffice++;
    if (expect == "empty") {
      EXPECT_EQ(ours, "") << name;
      continue;
    }
    auto ref = test::popplerText(path);
    if (!ref && expect == "readable") continue;
    ASSERT_TRUE(ref) << name;
    if (expect == "same") {
      EXPECT_FALSE(test::squeezeSpace(*ref).empty()) << name;
    }
    EXPECT_EQ(test::squeezeSpace(ours), test::squeezeSpace(*ref)) << name;
    compared++;
  }
  EXPECT_GT(files, 40);
  EXPECT_GT(compared, 30);
  if (test::haveTool("soffice")) {
    EXPECT_GT(libreoffice, 0) << "LibreOffice made no documents";
  }
}
