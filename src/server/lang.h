#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "household/records.h"

// Language and theme per household person. The owner's choices live on Owner, a person's
// on its User record, and a device without a person keeps its own. Readers take one state
// snapshot; writers go through mutate, so none may be called inside mutate.
namespace th {

// The stored preference ("auto" when empty) and effective language ("" when never set).
std::pair<std::string, std::string> personLang(const Device& d);
// pref is "auto", "zh-TW", "en" or "ja" (else badAction); with "auto" the effective
// language comes from the browser's locale text `detected`.
void setPersonLang(const Device& d, std::string_view pref, std::string_view detected);
// "light", "dark" or "auto".
std::string personTheme(const Device& d);
// theme is "auto", "light" or "dark" (else badAction); "auto" is stored as empty.
void setPersonTheme(const Device& d, std::string_view theme);
// The language for texts the server writes about a file or folder: that of the person
// with the innermost folder holding it, else the owner's, else the household's.
std::string langForPath(std::string_view path);

// /rapi/me/lang and /rapi/me/theme.
void registerLangRoutes();

}  // namespace th
