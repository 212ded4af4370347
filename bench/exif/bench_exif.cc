// Reads the capture time and the GPS position of 10,000 generated JPEGs (BENCH_EXIF_FILES
// changes the count) with our reader, then has exiv2 and exiftool print the same tags of the
// same files, warm cache, and prints files per second and the ratios ours/exiv2, ours/exiftool.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/builders.h"
#include "media/exif.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs the tool over the files in batches of 500 (one process each) and returns the seconds taken.
double timeTool(std::vector<std::string> head, const std::vector<std::string>& files) {
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < files.size(); i += 500) {
    std::vector<std::string> argv = head;
    for (size_t k = i; k < files.size() && k < i + 500; k++) argv.push_back(files[k]);
    test::runTool(argv);
  }
  return secondsSince(t0);
}

}  // namespace

int main() {
  const int n = std::getenv("BENCH_EXIF_FILES") ? std::atoi(std::getenv("BENCH_EXIF_FILES")) : 10000;
  test::TempDir dir;
  // A few source photos of different content and tags; the corpus is copies of them.
  std::vector<std::string> srcs;
  for (int k = 0; k < 4; k++) {
    std::string p = dir.file("src" + std::to_string(k) + ".jpg");
    int st = 0;
    test::runTool({"/usr/bin/convert", "-size", std::to_string(640 + 64 * k) + "x480", "plasma:", "-quality", "85", p},
                  &st);
    test::runTool({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2021:07:0" + std::to_string(k + 1) +
                                                                " 10:20:00",
                   "-Make=Bench", "-Model=Camera " + std::to_string(k), "-GPSLatitude=25.0" + std::to_string(k),
                   "-GPSLatitudeRef=N", "-GPSLongitude=121.5", "-GPSLongitudeRef=E", "-XMP:Rating=3", p},
                  &st);
    if (st != 0) {
      std::fprintf(stderr, "bench_exif: ImageMagick and exiftool are needed (scripts/deps.sh)\n");
      return 1;
    }
    srcs.push_back(p);
  }
  std::vector<std::string> files;
  std::filesystem::create_directories(dir.file("c"));
  for (int i = 0; i < n; i++) {
    std::string p = dir.file("c/IMG_" + std::to_string(i) + ".jpg");
    std::filesystem::copy_file(srcs[size_t(i) % srcs.size()], p);
    files.push_back(p);
  }
  // Warm the cache.
  for (const auto& f : files) std::ifstream(f, std::ios::binary).get();
  size_t found = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    auto block = readExifTiff(f);
    if (exifDate(block) && exifGPS(block)) found++;
  }
  double ours = secondsSince(t0);
  double exiv2 = timeTool({"exiv2", "-q", "-K", "Exif.Photo.DateTimeOriginal", "-K", "Exif.GPSInfo.GPSLatitude", "-K",
                           "Exif.GPSInfo.GPSLongitude", "-Pv"},
                          files);
  double exiftool = timeTool({"exiftool", "-fast2", "-s3", "-DateTimeOriginal", "-GPSLatitude", "-GPSLongitude"}, files);
  auto rate = [&](double s) { return n / s; };
  std::printf("exif: %d files, %zu with time and position\n", n, found);
  std::printf("exif: ours %.0f files/s, exiv2 %.0f files/s, exiftool %.0f files/s\n", rate(ours), rate(exiv2),
              rate(exiftool));
  std::printf("exif: ours/exiv2 %.2f (target >= 1.0), ours/exiftool %.2f\n", exiv2 / ours, exiftool / ours);
  th::bench::goal(exiv2 >= ours, "EXIF speed >= exiv2");
  return th::bench::goalStatus();
}
