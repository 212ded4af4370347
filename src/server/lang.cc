/*
 * Finds and changes the language and theme of the person behind a device. One pair of helpers
 * decides which record holds the choices, for reading from a state snapshot and for writing
 * through mutate, and the two must agree or a saved choice would not be read back. The setters
 * validate before they write, and the routes answer with what is stored afterwards.
 */
#include "server/lang.h"

#include "files/paths.h"
#include "household/space.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

bool isLang(std::string_view l) { return l == "zh-TW" || l == "en" || l == "ja"; }

struct Choice {
  std::string pref, lang, theme;
};

// The stored choices of the device's person, or nothing for a person that is gone.
Choice choiceOf(const State& s, const Device& d) {
  if (d.isAdmin()) return s.Own ? Choice{s.Own->LangPref, s.Own->Lang, s.Own->Theme} : Choice{};
  if (!d.User.empty()) {
    const User* u = findUser(s, d.User);
    return u ? Choice{u->LangPref, u->Lang, u->Theme} : Choice{};
  }
  // The snapshot's record is preferred because the caller's copy of the device may be older; that
  // copy serves only when the ID is not found.
  for (auto& x : s.Devices)
    if (x.ID == d.ID) return {x.LangPref, x.Lang, x.Theme};
  return {d.LangPref, d.Lang, d.Theme};
}

// Applies `set` to every record that holds the device's person's choices.
template <class F>
void changeChoice(const Device& d, F set) {
  // If the person or device has gone, nothing matches and no record's choice changes.
  mutate([&](State& s) {
    if (d.isAdmin()) {
      Owner& o = s.owner();
      set(o.LangPref, o.Lang, o.Theme);
    } else if (!d.User.empty()) {
      for (auto& u : s.Users)
        if (u.ID == d.User) set(u.LangPref, u.Lang, u.Theme);
    } else {
      for (auto& x : s.Devices)
        if (x.ID == d.ID) set(x.LangPref, x.Lang, x.Theme);
    }
  });
}

}  // namespace

std::pair<std::string, std::string> personLang(const Device& d) {
  Choice c = choiceOf(*LoadState(), d);
  return {c.pref.empty() ? "auto" : c.pref, c.lang};
}

void setPersonLang(const Device& d, std::string_view pref, std::string_view detected) {
  if (pref != "auto" && !isLang(pref)) throw E("badAction");
  // The resolved language is stored beside the preference, so langForPath can use it without a
  // browser's locale at hand.
  std::string lang = pref == "auto" ? langFromLocale(detected) : std::string(pref);
  changeChoice(d, [&](std::string& p, std::string& l, std::string&) {
    p = pref;
    l = lang;
  });
}

std::string personTheme(const Device& d) {
  // An empty or unknown stored value reads as "auto".
  std::string t = choiceOf(*LoadState(), d).theme;
  return t == "light" || t == "dark" ? t : "auto";
}

void setPersonTheme(const Device& d, std::string_view theme) {
  if (theme != "auto" && theme != "light" && theme != "dark") throw E("badAction");
  std::string stored = theme == "auto" ? "" : std::string(theme);
  changeChoice(d, [&](std::string&, std::string&, std::string& t) { t = stored; });
}

std::string langForPath(std::string_view path) {
  auto s = LoadState();
  const User* best = nullptr;
  // The longest matching folder is the innermost: for /a/b/c, a person with /a/b wins over one
  // with /a. People without a valid language are passed over, and on equal length the first stays.
  for (auto& u : s->Users)
    if (!u.Folder.empty() && isLang(u.Lang) && within(u.Folder, path) &&
        (!best || u.Folder.size() > best->Folder.size()))
      best = &u;
  if (best) return best->Lang;
  if (s->Own && isLang(s->Own->Lang)) return s->Own->Lang;
  return stateLang(*s);
}

void registerLangRoutes() {
  apiRoute("/rapi/me/lang", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    Json b = readBody(r);
    setPersonLang(d, jstr(b, "pref"), jstr(b, "detected"));
    // Read back so that the client learns which language "auto" led to.
    auto [pref, lang] = personLang(d);
    writeJSON(w, {{"pref", pref}, {"lang", lang}});
  });
  apiRoute("/rapi/me/theme", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    setPersonTheme(d, jstr(readBody(r), "theme"));
    writeJSON(w, {{"theme", personTheme(d)}});
  });
}

}  // namespace th
