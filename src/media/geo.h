#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Reverse geocoding without a network service: Taiwan's municipalities and counties from
// embedded boundary rings, everywhere else the nearest town of an embedded world list.
namespace th {

// The place of a GPS position. Cc is "TW" for a point inside a Taiwan ring; Region and City
// come from the world list, Tw and TwEn from a Taiwan ring.
struct Place {
  std::string Cc, Region, City, Tw, TwEn;
  bool operator==(const Place&) const = default;
};
// {"cc","region","city","tw","twEn"}, every key present.
nlohmann::ordered_json placeJSON(const Place& p);

// One boundary ring: longitudes in x, latitudes in y, and their bounding box.
struct ring {
  std::string zh, en;
  std::vector<double> x, y;
  double minX, minY, maxX, maxY;
};
// Even-odd test of the point (x = longitude, y = latitude); the box edges count as inside.
bool inside(const ring& r, double x, double y);

// Both data sets in memory, read-only once made. The world list is held compactly: positions
// in single precision, one copy of each country and region text, a cell index of 32-bit row
// numbers over one-degree cells.
class GeoData {
 public:
  // `rings`: lines "中文名|English name|lon,lat;lon,lat;..." ("#" lines are comments).
  // `worldGz`: a gzip stream of lines "lat<TAB>lon<TAB>cc<TAB>region<TAB>place<TAB>flag"; a
  // broken stream leaves the world list empty.
  GeoData(std::string_view rings, std::string_view worldGz);

  std::optional<Place> lookup(double lat, double lon) const;
  // Best row within `radius` rings of cells (-1 when none) and its squared distance in degrees².
  std::pair<int64_t, double> nearest(bool preferredOnly, int radius, double lat, double lon) const;

  const std::vector<ring>& rings() const { return rings_; }
  size_t places() const { return lat_.size(); }
  // Bytes held by the world list and its index.
  size_t worldBytes() const;

 private:
  Place rowPlace(uint32_t row) const;

  std::vector<ring> rings_;
  std::vector<float> lat_, lon_;
  std::vector<uint16_t> cc_;
  std::vector<uint32_t> region_;
  std::vector<uint32_t> nameEnd_;  // end of each place name in names_
  std::string names_;
  std::vector<uint8_t> pref_;
  std::vector<std::string> ccText_, regionText_;
  std::vector<uint32_t> cellStart_;  // rows of cell k: cellRows_[cellStart_[k] .. cellStart_[k+1])
  std::vector<uint32_t> cellRows_;
};

// Loads the embedded data sets once; concurrent first callers wait for that one load.
const GeoData& geoLoad();
// The place of a position, latitude first; none far from every known place.
std::optional<Place> geoLookup(double lat, double lon);
std::pair<int64_t, double> nearest(bool preferredOnly, int radius, double lat, double lon);

// Search words of a place in Latin letters and in Chinese, blank-separated.
std::string placeWords(const Place& p);
// Chinese names of Japan's prefectures and of some cities, by their world-list names; looked up
// with and without diacritics.
const std::unordered_map<std::string_view, std::string_view>& jpPrefectureZh();
const std::unordered_map<std::string_view, std::string_view>& jpCityZh();
// Chinese names of countries, by ISO 3166-1 alpha-2 code.
const std::unordered_map<std::string_view, std::string_view>& countryZh();

}  // namespace th
