#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "downloads/client.h"

// Media of X posts through the public syndication endpoint (the one that feeds posts embedded
// in other pages): photos at full size and the best MP4 of videos and animated pictures.
//
// Setting (environment, read when used):
//   TARNHOLD_X_SYNDICATION  the endpoint's base, default https://cdn.syndication.twimg.com
namespace th {

struct xMedia {
  std::string type, url;  // "type", "media_url_https"
  struct Variant {
    int64_t bitrate = 0;
    std::string contentType, url;
  };
  std::vector<Variant> variants;  // "video_info"."variants"
};

struct xTweet {
  std::string typeName;   // "__typename"
  std::string createdAt;  // "created_at"
  std::vector<xMedia> media;  // "mediaDetails"
  std::string screenName;     // "user"."screen_name"
  std::vector<xTweet> quoted;  // "quoted_tweet": none or one
};

// The post record of a reply body; throws std::runtime_error for a body that does not decode
// or has a known key of the wrong type.
xTweet parseXTweet(const std::string& body);

// Fetches the media of the post at `url` into `work`; the number of files written. Throws the
// job error (dlSocialNone, dlXLogin, dlSocial, noAccess, the connection errors); files written
// before an error stay.
int xSyndication(const DlCtx& ctx, const std::string& url, const std::string& work);

// The token the endpoint expects for a post ID.
std::string xToken(const std::string& id);
// A positive finite double in radix 36, digit for digit as JavaScript's toString(36).
std::string jsRadix36(double x);
// Fetches one medium into path ("<path>.part" first); nothing when path is already there.
void xFetch(const DlCtx& ctx, DlClient& client, const std::string& url, const std::string& path);
// The text trimmed, with "/", "\", ":" and control characters as "_"; fallback when empty.
std::string safeName(const std::string& text, const std::string& fallback);
// Seconds since the epoch of an RFC 3339 time; nothing when it does not read.
std::optional<int64_t> parseRFC3339(const std::string& text);

}  // namespace th
