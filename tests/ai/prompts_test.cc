/*
 * Checks the text that goes into caption requests: which documents qualify, how their text is
 * shortened, and what the prompts say in each language. The language tests follow the real flow,
 * where householdLangs gathers the languages, keywordLangList puts them into words, and
 * capPromptFor and docPromptFor build the prompt around that list. They look for key phrases
 * instead of whole prompts, so wording may change as long as the limits, JSON keys and warnings
 * remain.
 */
#include "ai/prompts.h"

#include <gtest/gtest.h>

#include <shared_mutex>

#include "ai/inputs.h"
#include "base/text.h"
#include "files/index.h"
#include "server/state.h"
#include "support/tempdir.h"

using namespace th;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Kind, file extension and text length must all fit. The limit is 20 characters: 19 times 字 is 57
// bytes in UTF-8, so a count of bytes would wrongly let it through. The extension is read from the
// file's own name in any case, so .PDF passes and a folder called v.txt does not help.
TEST(DocInputs, WhichDocumentsCanBeDescribed) {
  struct Case {
    std::string path, kind, text;
    bool eligible;
  } cases[] = {
      {"/h/a.txt", "file", repeat("字", 19), false},  // characters, not bytes
      {"/h/a.txt", "file", repeat("字", 20), true},
      {"/h/a.txt", "file", " \n" + repeat("字", 19) + "\u3000 ", false},  // trimmed first
      {"/h/X.PDF", "pdf", repeat("w", 20), true},
      {"/h/a.markdown", "file", repeat("w", 20), true},
      {"/h/a.pages", "file", repeat("w", 40), false},
      {"/h/a.docx", "doc", "", false},  // nothing indexed
      {"/h/v.txt/readme", "file", repeat("w", 40), false},
      {"/h/a.jpg.txt", "image", repeat("w", 40), false},
  };
  for (auto& c : cases) {
    IdxEntry e;
    e.Path = c.path;
    e.Kind = c.kind;
    e.Text = c.text;
    EXPECT_EQ(aiDocEligible(e), c.eligible) << c.path << " " << c.text;
  }
}

TEST(DocInputs, Excerpts) {
  // Each run of white space becomes one blank and the ends are trimmed; U+3000, the wide space,
  // counts as white space.
  EXPECT_EQ(docExcerptOf(" one\n\ttwo\u3000 three  ", 100), "one two three");
  const std::string five = "日本語です";
  EXPECT_EQ(docExcerptOf(five, 5), five);
  // The ellipsis is added on top of the limit: six characters in, five kept, six out.
  EXPECT_EQ(docExcerptOf(five + "!", 5), five + "…");
  EXPECT_EQ(docExcerptOf("", 5), "");

  test::DataDirFixture data;
  idxResetForTest();
  {
    auto e = std::make_shared<IdxEntry>();
    e->Path = "/h/a.txt";
    e->Text = "line one\n\nline two";
    std::unique_lock l(idx().mu);
    idx().entries[e->Path] = e;
  }
  // The blank counts as a character, so "line o" makes six.
  EXPECT_EQ(aiDocExcerpt("/h/a.txt", 6), "line o…");
  EXPECT_EQ(aiDocExcerpt("/h/none.txt", 6), "");
  idxResetForTest();
}

TEST(CaptionPrompts, HouseholdLanguages) {
  test::DataDirFixture data;
  data.seedState(R"({"lang":"zh-TW","owner":{"root":"/r","lang":"en"},
      "users":[{"id":"a","folder":"/a","lang":"ja"},{"id":"b","folder":"/b","lang":"fr"},{"id":"c","folder":"/c"},
               {"id":"d","folder":"/d","lang":"en"}]})");
  std::vector<std::string> langs = householdLangs();
  // The owner's language comes first, then the household's, then the members'. "fr" is dropped,
  // the member without a language adds nothing, and the second "en" is not repeated.
  EXPECT_EQ(langs, (std::vector<std::string>{"en", "zh-TW", "ja"}));
  EXPECT_EQ(keywordLangList("en", langs), "English、繁體中文（台灣用語）、日本語");
  // The caption's own language moves to the front; the others keep their order.
  EXPECT_EQ(keywordLangList("ja", langs), "日本語、English、繁體中文（台灣用語）");
  EXPECT_EQ(keywordLangList("en", {"en"}), "English");
  // With no language and an empty list there is still a usable default.
  EXPECT_EQ(keywordLangList("", {}), "繁體中文（台灣用語）、English");
}

TEST(CaptionPrompts, EachLanguageCarriesTheContentItems) {
  // The expected phrases for one language. The "fr" row repeats the zh-TW row because a language
  // without a prompt of its own gets the Chinese one.
  struct Case {
    std::string lang, role, photoLimit, docLimit, word, quotedName, identity, secrets;
  } cases[] = {
      {"en", "family photo library", "8 to 25 words", "15 to 40 words", "Video: ", "\"Q3 report.pdf\"",
       "Never guess anyone's real identity", "passwords"},
      {"ja", "写真ライブラリ", "15〜40 文字", "20〜60 文字", "動画：", "「Q3 report.pdf」", "実際に誰なのかを推測",
       "パスワード"},
      {"zh-TW", "家庭相簿", "15 到 40 個字", "20 到 60 個字", "影片：", "「Q3 report.pdf」", "不要猜測任何人的真實身分",
       "密碼"},
      {"fr", "家庭相簿", "15 到 40 個字", "20 到 60 個字", "影片：", "「Q3 report.pdf」", "不要猜測任何人的真實身分",
       "密碼"},
  };
  const std::vector<std::string> house = {"ja", "en"};
  for (auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const std::string kw = keywordLangList(c.lang, house);
    const std::string lead = videoLead(c.lang, 1, 0);
    const std::string photo = capPromptFor(c.lang, house, lead);
    EXPECT_TRUE(hasPrefix(photo, lead));
    EXPECT_NE(photo.find(c.role), std::string::npos);
    EXPECT_NE(photo.find(c.photoLimit), std::string::npos);
    EXPECT_NE(photo.find("6"), std::string::npos);
    EXPECT_NE(photo.find(kw), std::string::npos);
    EXPECT_NE(photo.find("\"caption\""), std::string::npos);
    EXPECT_NE(photo.find("\"tags\""), std::string::npos);
    // Takes the text from the last line break on, so a prompt that ended in a line break would
    // fail here.
    EXPECT_NE(photo.substr(photo.rfind('\n')).find(c.identity), std::string::npos);  // the closing line

    EXPECT_NE(lead.find(c.word), std::string::npos);
    EXPECT_TRUE(hasSuffix(lead, "\n"));
    const std::string many = videoLead(c.lang, 7, 605);
    EXPECT_NE(many.find(c.word), std::string::npos);
    EXPECT_TRUE(hasSuffix(many, "\n"));
    // 605 seconds are 10 minutes and 5 seconds. The blanks around each number keep a 5 inside
    // another number from matching.
    for (const char* n : {" 7 ", " 10 ", " 5 "}) EXPECT_NE(many.find(n), std::string::npos) << n;
    EXPECT_EQ(many.find("605"), std::string::npos);
    EXPECT_EQ(many.find("1.0"), std::string::npos);

    const std::string doc = docPromptFor(c.lang, "Q3 report.pdf", house);
    EXPECT_NE(doc.find(c.quotedName), std::string::npos);
    EXPECT_NE(doc.find(c.docLimit), std::string::npos);
    EXPECT_NE(doc.find(kw), std::string::npos);
    EXPECT_NE(doc.substr(doc.rfind('\n')).find(c.secrets), std::string::npos);
  }
  // Under a minute the minutes are still written, as 0.
  EXPECT_NE(videoLead("en", 2, 59).find("about 0 min 59 s"), std::string::npos);
  // A file name may contain a percent sign, and the language list may be empty; neither may leave
  // "%!" in the prompt.
  EXPECT_EQ(docPromptFor("en", "100%s.pdf", {}).find("%!"), std::string::npos);
}

}  // namespace
