#include "server/denied.h"

#include "base/clock.h"
#include "household/netrole.h"
#include "server/config.h"
#include "server/log.h"
#include "server/oncenote.h"
#include "server/state.h"

namespace th {

namespace {

OncePer deniedNotes(600, 1000);

bool lanAccessOn(const State& s) { return dockerMode() ? !s.LanOff : s.LanDirect; }

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void noteDenied(const std::string& address, const std::string& path) {
  if (!deniedNotes.due(address, now())) return;
  StatePtr s = LoadState();
  std::string reason;
  if (isPrivate(address))
    reason = !lanAccessOn(*s) ? "家中網路直連已關閉" : "私人位址不在這台電腦的區網內";
  else if (!isLoopback(address) && address.find(':') == std::string::npos)
    reason = "公開網路位址";
  else
    reason = "不是家中網路，也不是 Tarnlume 網路";
  logf("擋下連線：%s（%s，%s）", address, reason, path);
}

std::string deniedPage(const std::string& address) {
  StatePtr s = LoadState();
  std::string title, text;
  if ((isPrivate(address) || isLoopback(address)) && !lanAccessOn(*s)) {
    title = "家中網路直連已關閉";
    text = "這台潭赫匯所目前不接受家中網路的直接連線。請改用 Tarnlume 連入，或請管理者在設定裡打開家中網路直連。";
  } else if (isPrivate(address)) {
    title = "這個裝置不在潭赫匯所的網路裡";
    text = "你的裝置雖然在私人網路裡，但不在這台電腦所在的區域網路。請連上同一個網路，或改用 Tarnlume 連入。";
  } else {
    title = "無法從公開網路連線";
    text = "潭赫匯所只接受家中網路與 Tarnlume 網路的連線。請透過 Tarnlume 連入。";
  }
  return "<!DOCTYPE html>\n<html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + title + "</title>"
         "<style>body{font:16px/1.6 system-ui,sans-serif;max-width:34rem;margin:3rem auto;padding:0 1rem;"
         "color:#1d2a30;background:#f6f4ee}img{border-radius:12px}code{background:#e8e4d8;padding:0 .3em}"
         ".en{color:#6b7a80;font-size:.9em}</style></head><body>"
         "<img src=\"/icon.png\" alt=\"\" width=\"64\" height=\"64\">"
         "<h1>" + title + "</h1><p>" + text + "</p>"
         "<p>你的位址：<code>" + htmlEscape(address) + "</code></p>"
         "<p class=\"en\">This address may not reach this Tarnhold server. / このアドレスからはこの Tarnhold に接続できません。</p>"
         "</body></html>\n";
}

void deniedResetForTest() { deniedNotes.reset(); }

}  // namespace th
