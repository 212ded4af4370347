#include <string_view>

// The armored OpenPGP public key with which the yt-dlp project signs the checksum lists of its
// releases (TARNHOLD_YTDLP_KEY names a file that replaces it). Until it is filled in, every
// yt-dlp download fails closed with "no usable release signing key".
namespace th {

std::string_view ytdlpDefaultKey() {
  static constexpr std::string_view kKey = R"()";
  return kKey;
}

}  // namespace th
