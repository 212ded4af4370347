#pragma once
#include <sys/stat.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

// What a caption model is shown: one small JPEG of a photo, frames spread over a video, or the
// beginning of a document's indexed text; and which documents can be described at all.
namespace th {

struct IdxEntry;

// The document extensions that can be described (compared lower-case).
extern const std::array<std::string_view, 16> aiDocExts;

// The name used inside prompts for "zh-TW", "en" or "ja"; "" for anything else.
std::string_view langNames(std::string_view code);

// A private folder "<prefix>XXXXXX" under thumbs/tmp, removed with what it holds when the
// holder goes; path() is "" when it could not be made.
class ThumbTmpDir {
 public:
  explicit ThumbTmpDir(const char* prefix);
  ~ThumbTmpDir();
  ThumbTmpDir(const ThumbTmpDir&) = delete;
  ThumbTmpDir& operator=(const ThumbTmpDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct AiPicture {
  std::string jpeg;
  std::string error;  // "" on success
};
// The photo's 640 px JPEG (thumbs/p/<key>_640.jpg, shared with the photo wall), made first
// when missing, in one image slot.
AiPicture houseThumb(const std::string& path);
// The video's thumbnail made by the video thumbnail worker; a missing one is an error.
AiPicture houseVideoThumb(const std::string& path);

struct AiFrames {
  std::vector<std::string> frames;  // JPEGs in time order
  int duration = 0;                 // whole seconds; 0 when the thumbnail stands in
  std::string error;                // "" on success
};
// 5 frames of a video of up to 300 s, else 10, 512 px wide, each in one image slot; with fewer
// than two frames (no ffmpeg, no duration, failed runs) the video's thumbnail alone with
// duration 0, or the thumbnail's error. The frames pass through a private folder
// thumbs/tmp/hf* that is gone when the call returns.
AiFrames houseVideoFrames(const std::string& path);
// Whole seconds of a video: the thumbnail worker's record, else what ffmpeg says on reading
// the file; 0 when neither tells.
int videoDuration(const std::string& ffmpeg, const std::string& path, const struct stat& info);

// A document that can be described: not an image or a video, an extension of aiDocExts and at
// least 20 code points of indexed text once trimmed.
bool aiDocEligible(const IdxEntry& e);
// docExcerptOf the file's indexed text ("" when the index has no entry). Takes the index read
// lock only to copy the text.
std::string aiDocExcerpt(const std::string& path, size_t n);
// The text with white space collapsed to single blanks; cut to n code points and "…" when
// longer.
std::string docExcerptOf(std::string_view text, size_t n);

// The household's languages: the owner's, the server's, then each member's, only "zh-TW", "en"
// and "ja", without repeats. Reads the state.
std::vector<std::string> householdLangs();

}  // namespace th
