#pragma once
#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"

// Process-wide values: the command-line settings, the environment flags read once at
// start, the shared channels, once-values, compiled patterns and fixed tables. All are
// made before the command runs and never replaced.
namespace th {

// Settings of the command line; written by main before any task starts, read without locks.
struct Settings {
  int port = 8867;
  std::string dataDir;
  std::string listenMode = "local";  // "local" or "all"
  std::string tarnlumeIP;            // this machine's address on the player's overlay network
};
Settings& settings();

// Environment flags read once at start.
struct StartFlags {
  bool docker = false;    // TARNHOLD_DOCKER == "1": container mode
  bool dev = false;       // TARNHOLD_DEV == "1": developer mode
  int pinIdle = 600;      // TARNHOLD_PIN_IDLE: whole seconds, at least 10, else 600
  std::string tarnlumeIP; // TARNHOLD_TARNLUME_IP
};
const StartFlags& startFlags();
inline bool dockerMode() { return startFlags().docker; }
inline bool devMode() { return startFlags().dev; }
// Re-reads the environment (tests only).
void reloadStartFlags();
int parsePinIdle(const char* value);

// Shared channels.
struct Channels {
  BoundedQueue<bool> houseCapWake{1};  // household caption worker: "the index changed"
  BoundedQueue<bool> nasCapWake{1};    // on-box caption worker: "the index changed"
  WakeChan mirrorKick;     // mirror scheduler
  WakeChan p2pWake;        // peer-to-peer worker
  Semaphore uploadSlots{4};  // phone and PC backup uploads
  Semaphore thumbSem{6};     // image and frame work
  BoundedQueue<std::string> vthumbQueue{4096};
  Latch usbFirstScan;
};
Channels& chans();

// Once-values.
uint64_t totalMemory();                // bytes; 0 when unknown
const std::string& smbLinkKey();       // 32 random bytes per run, signs loopback network-folder links

// Compiled patterns; an invalid one stops the program at start (checked by startValuesInit).
struct Patterns {
  RE2 hostIPv4{R"(^\d{1,3}(\.\d{1,3}){3}(:\d+)?$)"};
  RE2 hostLocalhost{R"(^([a-z0-9-]+\.)*localhost(:\d+)?$)"};
  RE2 mdnsLabel{R"(^[A-Za-z0-9][A-Za-z0-9-]{0,62}$)"};
  RE2 backupUploadID{R"(^[A-Za-z0-9_-]{6,64}$)"};
  RE2 badNameChars{R"([\\/:*?"<>|\x00-\x1F])"};
  RE2 resumableID{R"(^[A-Za-z0-9]{8,40}$)"};
  RE2 nonPrintable{R"([^\x20-\x7E])"};
  RE2 pdfObj{R"((\d+)\s+(\d+)\s+obj\b)"};
  RE2 pdfRef{R"(^(\d+)\s+\d+\s+R$)"};
  RE2 officeText{R"(<(?:w:t|a:t|t|text:p|text:span|text:h)(?:\s[^>]*)?>([^<]*)<)"};
  RE2 digits{R"(\d+)"};
  RE2 queryYear{R"(((?:19|20)\d{2})\s*年?(?:\s*(\d{1,2})\s*月)?)"};
  RE2 queryMonth{R"((\d{1,2})\s*月)"};
  RE2 querySep{R"([\s,，、。．.!！?？:：;；"'「」『』()（）/\\_\-]+)"};
  RE2 ffVideoLine{R"((?m)Stream #\d+:\d+[^:]*: Video: .*$)"};
  RE2 ffDuration{R"(Duration: (\d+):(\d+):(\d+(?:\.\d+)?))"};
  RE2 ffVideoCodec{R"(Stream #\d+:\d+[^:]*: Video: (\w+))"};
  RE2 ffAudioCodec{R"(Stream #\d+:\d+[^:]*: Audio: (\w+))"};
  RE2 ffVideoSize{R"(Stream #\d+:\d+[^:]*: Video: [^\n]*?, (\d{2,5})x(\d{2,5}))"};
  RE2 ffRotate{R"((?:rotate\s*:\s*|rotation of )(-?\d+))"};
  RE2 xmpDate{
      R"((?:exif:DateTimeOriginal|xmp:CreateDate|photoshop:DateCreated)(?:="|>)(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2})?)([+-]\d{2}:\d{2}|Z)?)"};
  RE2 nameDate{
      R"((?:^|[^0-9])((?:19|20)\d{2})[-_.]?(0[1-9]|1[0-2])[-_.]?(0[1-9]|[12]\d|3[01])(?:[ _T.-]*(?:at[ _]?)?([01]\d|2[0-3])[-_.:]?([0-5]\d)[-_.:]?([0-5]\d))?)"};
  RE2 ffDurationWhole{R"(Duration: (\d+):(\d+):(\d+))"};
  RE2 weakCPU{
      R"((?i)celeron|atom|pentium|\bN[0-9]{2,3}\b|\bJ[0-9]{4}\b|cortex|bcm2|raspberry|armv7|realtek|annapurna|armada|marvell|rockchip|amlogic)"};
  RE2 pcBackupID{R"(^[A-Za-z0-9_-]{22,64}$)"};
  RE2 postNumber{R"(/status(?:es)?/(\d{5,25}))"};
  RE2 usbNameChars{R"([^\p{L}\p{N}._-]+)"};
  RE2 macAddr{R"((?i)([0-9a-f]{1,2}[:-]){5}[0-9a-f]{1,2})"};
  RE2 pkgVersion{R"(Tarnhold NAS (\d{4}\.\d{2}\.\d{2}-\d+))"};
  RE2 versionText{R"(^\d{4}\.\d{2}\.\d{2}-\d+$)"};

  // Every pattern, for the start-up check.
  std::vector<const RE2*> all() const;
};
const Patterns& pat();

// Builds every value above; exits the process with a message when a pattern is invalid.
void startValuesInit();

// ---- fixed tables ----
extern const std::array<std::string_view, 5> kDemoWriteAllow;

struct MediaCategory {
  std::string_view kind;                 // "photo", "video", "doc"
  std::string_view zh, en, ja;           // the name of a new folder, by language
  std::vector<std::string_view> known;   // names that count as an existing folder
};
const std::vector<MediaCategory>& mediaCategories();
std::string_view byLang(std::string_view lang, std::string_view zh, std::string_view en, std::string_view ja);
std::string_view sharedAlbumsFolder(std::string_view lang);
std::string_view computerBackupFolder(std::string_view lang);
std::string_view languageName(std::string_view lang);
extern const std::array<std::string_view, 4> kIndexSkipDirs;

struct ModelPrice {
  std::string_view model;
  double inPerM, outPerM;
};
extern const std::array<ModelPrice, 3> kModelPrices;
// < > : " | ? * \ replaced by their full-width forms.
std::string fullWidthSafe(std::string_view name);

}  // namespace th
