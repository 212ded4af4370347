#pragma once
#include <string>
#include <string_view>
#include <vector>

// The caption prompts, in English, Japanese or Traditional Chinese.
namespace th {

// The texts of one prompt language. Placeholders are %s, filled in the order each comment says.
struct PromptTexts {
  const char* photoRole;     // the organiser of a family photo library; look and write in this language
  const char* photoCaption;  // "caption": one sentence within the word limit and what it names
  const char* photoTags;     // "tags": 6 to 12 keywords, broad first; %s: the keyword languages
  const char* noIdentity;    // the closing line: never guess anyone's real identity
  const char* videoWord;     // what a video caption starts with ("Video: ")
  const char* oneFrame;      // %s: videoWord
  const char* manyFrames;    // %s: frames, minutes, seconds, videoWord
  const char* docRole;       // %s: the file name
  const char* docCaption;    // "caption": one or two sentences within the word limit
  const char* docTags;       // "tags": 6 to 12 keywords, type first; %s: the keyword languages
  const char* docClosing;    // only what the text says; no ID numbers, account numbers, passwords
};
extern const PromptTexts kPromptEn, kPromptJa, kPromptZh;

// "en" and "ja" stand for themselves; any other value is "zh-TW".
std::string promptLang(std::string_view lang);
const PromptTexts& promptTexts(std::string_view lang);
// The languages search keywords are asked in: the prompt language, the household's, then
// English, each by its prompt name, repeats dropped, joined with "、".
std::string keywordLangList(std::string_view lang, const std::vector<std::string>& household);

// The photo and video prompt after the lead (which may be empty).
std::string capPromptFor(std::string_view lang, const std::vector<std::string>& keywordLangs,
                         const std::string& lead);
// What precedes the pictures of a video: one frame, or `frames` frames of a video of `duration`
// seconds; ends with a line break.
std::string videoLead(std::string_view lang, int frames, int duration);
// The document prompt for the file `name`; the caller appends the excerpt.
std::string docPromptFor(std::string_view lang, const std::string& name, const std::vector<std::string>& keywordLangs);

}  // namespace th
