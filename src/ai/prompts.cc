/*
 * Assembles the prompts for photos, videos and documents from the text table of one language. A
 * video uses the photo prompt with the result of videoLead in front. An unknown language falls
 * back to Traditional Chinese in promptLang and promptTexts alike; the two must agree, or the text
 * and the first keyword language would differ.
 */
#include "ai/prompts.h"

#include <algorithm>

#include "ai/inputs.h"
#include "base/text.h"

namespace th {

std::string promptLang(std::string_view lang) {
  if (lang == "en" || lang == "ja") return std::string(lang);
  return "zh-TW";
}

const PromptTexts& promptTexts(std::string_view lang) {
  if (lang == "en") return kPromptEn;
  if (lang == "ja") return kPromptJa;
  return kPromptZh;
}

std::string keywordLangList(std::string_view lang, const std::vector<std::string>& household) {
  std::vector<std::string> codes = {promptLang(lang)};
  codes.insert(codes.end(), household.begin(), household.end());
  codes.push_back("en");
  std::vector<std::string_view> names;
  for (const std::string& c : codes) {
    // Repeats are found by name, not by code, and a code without a name is dropped. For "ja" with
    // household {"en", "zh-TW"} the codes are ja, en, zh-TW, en, and the last one adds nothing.
    std::string_view n = langNames(c);
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += "、";
    out += n;
  }
  return out;
}

std::string capPromptFor(std::string_view lang, const std::vector<std::string>& keywordLangs,
                         const std::string& lead) {
  const PromptTexts& t = promptTexts(lang);
  return lead + t.photoRole + "\n" + t.photoCaption + "\n" + sprintf(t.photoTags, keywordLangList(lang, keywordLangs)) +
         "\n" + t.noIdentity;
}

std::string videoLead(std::string_view lang, int frames, int duration) {
  const PromptTexts& t = promptTexts(lang);
  if (frames < 2) return sprintf(t.oneFrame, t.videoWord) + "\n";
  // A video of 125 seconds with 3 frames fills in 3, 2 and 5, then the opening word.
  return sprintf(t.manyFrames, frames, duration / 60, duration % 60, t.videoWord) + "\n";
}

std::string docPromptFor(std::string_view lang, const std::string& name, const std::vector<std::string>& keywordLangs) {
  const PromptTexts& t = promptTexts(lang);
  return sprintf(t.docRole, name) + "\n" + t.docCaption + "\n" + sprintf(t.docTags, keywordLangList(lang, keywordLangs)) +
         "\n" + t.docClosing;
}

}  // namespace th
