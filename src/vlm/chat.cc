/*
 * Asks the vision model server for a caption and search keywords, for pictures or for a document's
 * text. Describe and DescribeText choose the prompts in the wanted language and pass them to chat,
 * which posts one request, checks the reply and lets Parse turn the model's JSON into a caption
 * and a line of tags. Failures come back as text, and an empty string means success. Pictures
 * travel beside the JSON as pointers and are put into the written body at the last moment.
 */
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/codec.h"
#include "base/http/client.h"
#include "base/text.h"
#include "base/textfold.h"
#include "vlm/server.h"

namespace th::vlm {
namespace {

constexpr size_t kMaxReply = 1 << 20;
constexpr size_t kErrBody = 300;

enum class Lang { zh, en, ja };

// Only the first two characters count, so "ja-JP" is Japanese; an empty or other code falls back
// to Chinese.
Lang langOf(const std::string& code) {
  const std::string two = code.substr(0, 2);
  if (two == "ja") return Lang::ja;
  if (two == "en") return Lang::en;
  return Lang::zh;
}

// The shape the server is asked to hold the model to. The key names are also in both system
// prompts and in Parse, so a change must be made in all of them.
const nlohmann::json& schema() {
  static const nlohmann::json s = {
      {"type", "object"},
      {"properties",
       {{"caption", {{"type", "string"}}}, {"keywords", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
      {"required", {"caption", "keywords"}},
  };
  return s;
}

// Splits a keyword at the separators models put between several words in one item.
std::vector<std::string> splitKeyword(const std::string& k) {
  static const char* const seps[] = {"、", "，", ",", "「", "」", "『", "』", "\"", "“", "”"};
  std::vector<std::string> out;
  std::string cur;
  // Walks byte by byte but compares whole separators; in UTF-8 none of them can match in the
  // middle of another character. "cat, dog" gives "cat" and " dog", and neighbouring separators
  // give empty pieces; Parse trims the pieces and drops the empty ones.
  for (size_t i = 0; i < k.size();) {
    size_t hit = 0;
    for (const char* s : seps) {
      size_t n = std::char_traits<char>::length(s);
      if (k.compare(i, n, s) == 0) {
        hit = n;
        break;
      }
    }
    if (hit) {
      out.push_back(cur);
      cur.clear();
      i += hit;
    } else {
      cur += k[i++];
    }
  }
  out.push_back(cur);
  return out;
}

// A picture's place in the content until the body is written: a string no instruction holds.
std::string picturePlaceholder(size_t i) { return "\x01picture " + std::to_string(i); }

// The written body with each picture's placeholder replaced by its data URL. The base64 text
// needs no JSON escapes, so it goes in as it is, instead of through the serializer's escaping
// of every byte.
std::string withPictures(std::string body, const std::vector<const std::string*>& pictures) {
  if (pictures.empty()) return body;
  static const std::string prefix = "\"data:image/jpeg;base64,";
  std::vector<std::string> data;
  size_t size = body.size();
  for (const std::string* p : pictures) size += prefix.size() + data.emplace_back(b64Encode(*p)).size();
  std::string out;
  out.reserve(size);
  size_t from = 0;
  for (size_t i = 0; i < pictures.size(); i++) {
    // dump() writes the placeholder just as the body holds it, control character escaped and
    // quotes included. The closing quote keeps "picture 1" from matching "picture 10", and the
    // prefix and the final push_back put the two quotes back.
    const std::string mark = nlohmann::json(picturePlaceholder(i)).dump();
    const size_t at = body.find(mark, from);
    if (at == std::string::npos) continue;
    out.append(body, from, at - from).append(prefix).append(data[i]).push_back('"');
    // The search goes forward only, so the pictures must appear in the body in index order, as
    // Describe writes them.
    from = at + mark.size();
  }
  out.append(body, from, std::string::npos);
  return out;
}

}  // namespace

std::string Ask(const std::string& lang, int n) {
  const Lang l = langOf(lang);
  if (n > 1) {
    switch (l) {
      case Lang::en:
        return sprintf("These are %d frames of one video, in time order. Describe what the video shows, where it "
                       "takes place and what is happening, and give search keywords.",
                       n);
      case Lang::ja:
        return sprintf("これは一本の動画から時間順に取り出した %d 枚のフレームです。動画に何が映っているか、どこで、"
                       "何が起きているかを説明し、検索用のキーワードを挙げてください。",
                       n);
      default:
        return sprintf("這是同一段影片依時間順序取出的 %d 張畫面。請說明影片拍了什麼、在哪裡、發生了什麼事，並給出搜尋用的關鍵字。", n);
    }
  }
  switch (l) {
    case Lang::en:
      return "Describe this photo and give search keywords for it.";
    case Lang::ja:
      return "この写真を説明し、検索用のキーワードを挙げてください。";
    default:
      return "請描述這張照片，並給出搜尋用的關鍵字。";
  }
}

std::string PhotoSystem(const std::string& lang) {
  switch (langOf(lang)) {
    case Lang::en:
      return "You write short descriptions of the pictures in a family photo album, so that they can be found later "
             "by text search. Describe only what is clearly visible. When the number of people or what they are "
             "doing is unclear, leave it out. Never guess names, and never use guessed terms such as \"family\". For "
             "a screenshot, say what kind of screen it is (an app, a website, a chat, a ticket, a map and the like) "
             "and its main content. Clear text in the picture (shop names, place names, titles) may be used as "
             "keywords. Write the description and the keywords in English. Reply with JSON only, in the form "
             "{\"caption\": \"one or two sentences\", \"keywords\": [\"5 to 10 noun keywords\"]}.";
    case Lang::ja:
      return "あなたは家族のフォトアルバムの写真に短い説明を書き、あとで文字検索で見つけられるようにします。はっきり"
             "見えるものだけを書いてください。人数や何をしているかがはっきりしないときは書かないでください。名前を推測"
             "したり、「家族」のような推測の言葉を使ったりしないでください。スクリーンショットなら、どんな画面か（アプリ、"
             "ウェブサイト、チャット、チケット、地図など）と主な内容を書いてください。写真の中のはっきりした文字（店名、"
             "地名、タイトル）はキーワードに使えます。説明もキーワードも必ず日本語で書き、中国語や韓国語は使わないで"
             "ください。JSON だけで答えてください。形式は {\"caption\": \"一、二文\", \"keywords\": [\"名詞のキーワード 5〜10 個\"]} です。";
    default:
      return "你替家庭相簿裡的照片寫簡短說明，讓之後可以用文字搜尋找到。只寫清楚看得到的東西；人數或他們在做什麼看不清楚時"
             "就不要寫。不要猜名字，也不要用「家人」這類猜測的詞。如果是螢幕截圖，說明是哪一種畫面（App、網站、聊天、票券、"
             "地圖等）和主要內容。照片裡清楚的文字（店名、地名、標題）可以當關鍵字。說明和關鍵字都用繁體中文（台灣用語）。"
             "只回覆 JSON，格式為 {\"caption\": \"一到兩句話\", \"keywords\": [\"5 到 10 個名詞關鍵字\"]}。";
  }
}

// Asks for the document type as the first keyword; Parse keeps the order, so it also leads the
// tags.
std::string DocSystem(const std::string& lang) {
  switch (langOf(lang)) {
    case Lang::en:
      return "You write short descriptions of a family's documents for text search. Say what kind of document it is "
             "(contract, invoice, receipt, report, meeting notes, résumé, manual, letter, application form, "
             "spreadsheet, slides and the like) and what it is about; add whom it concerns, the date, the amount or "
             "the deadline when the text states them. Write only what the text holds. Never write identity numbers, "
             "account numbers or passwords. Write the description and the keywords in English. Reply with JSON "
             "only, in the form {\"caption\": \"one or two sentences\", \"keywords\": [\"5 to 10 keywords, the first "
             "being the document type\"]}.";
    case Lang::ja:
      return "あなたは家族の文書に文字検索用の短い説明を書きます。どんな種類の文書か（契約書、請求書、領収書、報告書、"
             "議事録、履歴書、マニュアル、手紙、申込書、表計算、スライドなど）と何についての文書かを書き、書かれていれば"
             "誰に関するものか、日付、金額、期限も加えてください。本文にあることだけを書いてください。身分証番号、口座番号、"
             "パスワードは決して書かないでください。説明もキーワードも必ず日本語で書き、中国語や韓国語は使わないでください。"
             "JSON だけで答えてください。形式は {\"caption\": \"一、二文\", \"keywords\": [\"キーワード 5〜10 個、最初は文書の種類\"]} です。";
    default:
      return "你替家庭的文件寫簡短說明，方便文字搜尋。說明這是哪一種文件（合約、發票、收據、報告、會議紀錄、履歷、說明書、"
             "信件、申請表、試算表、簡報等）和內容是關於什麼；文中有寫時，加上和誰有關、日期、金額或期限。只寫文字裡有的東西。"
             "絕不寫身分證字號、帳號或密碼。說明和關鍵字都用繁體中文（台灣用語）。只回覆 JSON，格式為 "
             "{\"caption\": \"一到兩句話\", \"keywords\": [\"5 到 10 個關鍵字，第一個是文件種類\"]}。";
  }
}

// Leaves both outputs empty when the JSON is broken or a field has the wrong type; a field that is
// merely absent does not spoil the other one.
void Parse(const std::string& text, std::string* caption, std::string* tags) {
  caption->clear();
  tags->clear();
  std::string t = trimSpace(text);
  size_t open = t.find('{'), close = t.rfind('}');
  // Drops whatever the model writes around the object, such as a code fence or a greeting.
  if (open != std::string::npos && close != std::string::npos && close > open) t = t.substr(open, close - open + 1);
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (!j.is_object()) return;
  std::vector<std::string> taken, folded;
  if (auto k = j.find("keywords"); k != j.end()) {
    if (!k->is_array()) return;
    for (auto& item : *k) {
      if (!item.is_string()) return;
      for (auto& piece : splitKeyword(item.get<std::string>())) {
        std::string p = trimSpace(piece);
        if (p.empty()) continue;
        std::string f = foldCase(p);
        // Duplicates are compared case-folded and the first spelling stays: "Cat, cat, dog" gives
        // the tags "Cat dog".
        if (std::find(folded.begin(), folded.end(), f) != folded.end()) continue;
        folded.push_back(f);
        taken.push_back(p);
      }
    }
  }
  if (auto c = j.find("caption"); c != j.end()) {
    if (!c->is_string()) {
      taken.clear();
      return;
    }
    *caption = trimSpace(c->get<std::string>());
  }
  for (size_t i = 0; i < taken.size(); ++i) *tags += (i ? " " : "") + taken[i];
}

std::string Proc::Describe(const Ctx& ctx, const std::string& lang, const std::vector<std::string>& jpegs, Chat* out) {
  if (jpegs.empty()) return "no image";
  std::vector<const std::string*> kept;
  if (jpegs.size() > 3) {
    // First, middle and last: of 10 frames these are 0, 5 and 9. The pointers refer into jpegs,
    // which outlives the call to chat.
    kept = {&jpegs.front(), &jpegs[jpegs.size() / 2], &jpegs.back()};
  } else {
    for (auto& j : jpegs) kept.push_back(&j);
  }
  nlohmann::json content = nlohmann::json::array();
  content.push_back({{"type", "text"}, {"text", Ask(lang, int(kept.size()))}});
  // Placeholder i must stand for kept[i], because withPictures pairs them by index.
  for (size_t i = 0; i < kept.size(); i++)
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", picturePlaceholder(i)}}}});
  return chat(ctx, PhotoSystem(lang), content, out, kept);
}

std::string Proc::DescribeText(const Ctx& ctx, const std::string& lang, const std::string& name,
                               const std::string& text, Chat* out) {
  // White space alone counts as no text; otherwise the text goes out in full, so its length is the
  // caller's to limit.
  if (trimSpace(text).empty()) return "no text";
  std::string content;
  switch (langOf(lang)) {
    case Lang::en:
      content = "File name: " + name + "\nBeginning of the text:\n" + text;
      break;
    case Lang::ja:
      content = "ファイル名：" + name + "\n本文の冒頭：\n" + text;
      break;
    default:
      content = "文件名稱：" + name + "\n內容開頭：\n" + text;
  }
  return chat(ctx, DocSystem(lang), content, out);
}

// Returns "" on success, else the reason; out is written only on success and may be null.
std::string Proc::chat(const Ctx& ctx, const std::string& system, const nlohmann::json& content, Chat* out,
                       const std::vector<const std::string*>& pictures) {
  // A reply that hits max_tokens may break off inside the JSON; Parse then finds nothing and the
  // result is "empty".
  const nlohmann::json body = {
      {"messages", {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", content}}}},
      {"temperature", 0.2},
      {"max_tokens", 300},
      {"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "caption"}, {"schema", schema()}}}}},
  };
  // The loopback client bounds a request by time only: the caller's deadline, else the cap.
  int64_t limitMs = ClientCap.count();
  // The deadline is in nanoseconds on the same clock. It replaces the cap, even when it allows
  // more time; 0 or less means there is none.
  if (ctx && ctx->deadline() > 0) limitMs = (ctx->deadline() - clock().nowNanos()) / 1'000'000;
  if (ctx && ctx->done()) return *ctx->err();
  // The division drops fractions, so less than 1 ms left also ends here instead of passing 0 as
  // the limit.
  if (limitMs <= 0) return "context deadline exceeded";
  const int64_t sent = clock().nowNanos();
  http::ClientResponse r;
  // dump() throws on text that is not valid UTF-8, so building the body belongs inside the try as
  // well as the request.
  try {
    http::Headers h;
    h.set("Content-Type", "application/json");
    r = http::fetch("POST", Base + "/v1/chat/completions", withPictures(body.dump(), pictures), h, int(std::min<int64_t>(limitMs, INT32_MAX)));
  } catch (const std::exception& e) {
    return e.what();
  }
  // JSON cut in the middle no longer parses, so a 200 reply cut here at 1 MiB ends as "empty".
  if (r.body.size() > kMaxReply) r.body.resize(kMaxReply);
  if (r.status != 200) {
    std::string b = trimSpace(r.body);
    if (b.size() > kErrBody) b.resize(kErrBody);
    return sprintf("HTTP %d：%s", r.status, b);
  }
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  const nlohmann::json* msg = nullptr;
  // Each level is checked before it is indexed, as an unexpected reply would otherwise throw or
  // add keys to j.
  if (j.is_object() && j.contains("choices") && j["choices"].is_array() && !j["choices"].empty() &&
      j["choices"][0].is_object())
    if (auto m = j["choices"][0].find("message"); m != j["choices"][0].end() && m->is_object()) msg = &*m;
  if (!msg) return "empty";
  std::string text;
  if (auto c = msg->find("content"); c != msg->end() && c->is_string()) text = c->get<std::string>();
  Chat res;
  Parse(text, &res.caption, &res.tags);
  // Measured from before the body was written, so encoding the pictures counts too.
  res.elapsed = std::chrono::nanoseconds(clock().nowNanos() - sent);
  // A caption without tags, or tags without a caption, is still a result.
  if (res.caption.empty() && res.tags.empty()) return "empty";
  if (out) *out = res;
  return "";
}

}  // namespace th::vlm
