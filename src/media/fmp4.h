#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "base/http/http.h"

// One continuous fragmented MP4 that ffmpeg writes to a pipe while the reply copies it to the
// client, for players without HLS. One stream per device (a newer request ends the older
// one) and at most 3 in the whole server.
namespace th {

// Answers the whole stream from `start` seconds, the video converted to level `q` or only
// repackaged with `copy`, the audio always AAC. Throws needFfmpeg, busy or transcodeFail
// before anything was written.
void streamFMP4(http::ResponseWriter& w, http::Request& r, const std::string& dev, const std::string& input,
                bool copy, double start, const std::string& q);
// The running streams (the "media is playing" test reads it).
std::atomic<int32_t>& streamCount();
// The start time of a "t" query value: a decimal number, 0 when it does not parse, at least 0.
double streamStart(const std::string& t);

void registerStreamRoutes();

}  // namespace th
