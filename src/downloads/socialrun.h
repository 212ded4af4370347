#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloads/client.h"
#include "downloads/jobs.h"

// Social-site jobs: addresses of twenty known sites are handed to yt-dlp or gallery-dl (and,
// for X posts, to the syndication fetch) inside the job's slot; their files are gathered in
// the job's work folder and moved into the destination's site folder at the end.
//
// Settings (environment, read when used): the domains of the sites, comma-separated, in the
// fixed order of each list (the position names the site; extra entries count as "Social"):
//   TARNHOLD_SOCIAL_GALLERY  x.com,twitter.com,reddit.com,redd.it,bsky.app,tumblr.com,
//                            flickr.com,imgur.com,pinterest.com,pin.it,deviantart.com,
//                            artstation.com,pixiv.net
//   TARNHOLD_SOCIAL_MEDIA    youtube.com,youtu.be,tiktok.com,vimeo.com,dailymotion.com,
//                            twitch.tv,bilibili.com,b23.tv,nicovideo.jp,nico.ms,facebook.com,
//                            fb.watch,instagram.com,threads.net,threads.com
namespace th {

std::vector<std::string> galleryDomains();
std::vector<std::string> mediaDomains();

// The host, lower-cased and without a leading "www.", is a listed domain or below one.
bool hostIn(const std::string& host, const std::vector<std::string>& domains);
// "gallery", "media" or "" (not a social-site address).
std::string socialKind(const std::string& url);
// The first display name of a social job: host (no "www.", no "m.") and path.
std::string socialLabel(const std::string& url);
// The site sub-folder of a social host ("Social" when no site matches).
std::string socialSiteFolder(const std::string& host);
// The work folder of a social job.
std::string workDir(const DLJob& j);

// Runs the tools of a job that holds a slot and ends it (done, paused or failed).
void socialRun(DlCtx& ctx, std::shared_ptr<DLJob> job);

using LineFn = std::function<void(const std::string&)>;
// Runs a tool; its error (apiErr dlSocial, or the start failure), none when it succeeded or
// the attempt was cancelled. Every trimmed non-empty output line goes to onLine.
std::exception_ptr runSocialTool(const DlCtx& ctx, const std::vector<std::string>& argv, const LineFn& onLine);
// The argument vector of yt-dlp for a job (program first).
std::vector<std::string> ytdlpArgs(const std::string& url, bool audio, const std::string& ffmpeg, bool node,
                                   const std::string& work);
// The short message of a tool's error line.
std::string socialErrMsg(const std::string& line);
// The delivered files below a folder, sorted by path. For media jobs the single-format files
// yt-dlp has not merged yet ("name.f137.mp4") are left out.
std::vector<std::string> workFiles(const std::string& folder, bool media = false);

// What the tools' progress lines say: the expected size of the current item (THP) and the
// title (THT, empty when none or "NA").
struct SocialLine {
  std::optional<int64_t> expected;
  std::string title;
};
SocialLine parseSocialLine(const std::string& line);

}  // namespace th
