/*
 * Turns a GPS position into a place, using two data sets held in memory. The GeoData constructor
 * parses boundary rings from text and inflates a gzip list of towns into parallel columns, then
 * groups the row numbers by one-degree cell. lookup tests positions around Taiwan against the
 * rings first; without a match it asks nearest, which walks outwards from the position's cell and
 * compares distances. geoLoad builds one shared instance on first use, and since nothing changes
 * it afterwards, lookups need no lock.
 */
#include "media/geo.h"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace th::embedded {
std::string_view twRings();
std::string_view worldPlacesGz();
}  // namespace th::embedded

namespace th {

namespace {

// One more than the largest key, which is that of latitude 90, longitude 180: 90 * 400 + 180 +
// 36180 = 72360. Latitude -90, longitude -180 gives key 0.
constexpr int kCellKeys = 90 * 400 + 180 + 36180 + 1;

// Numbers the one-degree cell of a position: 25.03, 121.5 gives 25 * 400 + 121 + 36180 = 46301.
// floor, unlike a plain cast, keeps -0.5 and 0.5 in different cells. The row width of 400 leaves
// room for nearest to step a few degrees past 180 without landing in the next latitude's cells.
int64_t cellKey(double lat, double lon) {
  return static_cast<int64_t>(std::floor(lat)) * 400 + static_cast<int64_t>(std::floor(lon)) + 36180;
}

// Positions far outside the globe have no cell (and must not reach the integer conversion).
bool sane(double lat, double lon) { return std::fabs(lat) <= 1000 && std::fabs(lon) <= 1000; }

bool parseDouble(std::string_view s, double& out) {
  // The whole field must be a number; from_chars skips no leading blanks and does not depend on
  // the locale.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(out);
}

// Calls fn for every line, a trailing carriage return removed.
template <class F>
void eachLine(std::string_view text, F fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Up to `max` fields split at `sep`; the last field keeps the rest.
size_t splitN(std::string_view s, char sep, std::string_view* out, size_t max) {
  size_t n = 0;
  // With max 3, "a|b|c|d" gives "a", "b" and "c|d". Fewer separators give a smaller count, but at
  // least 1, so callers check the count before they use later fields.
  while (n + 1 < max) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out[n++] = s.substr(0, at);
    s.remove_prefix(at + 1);
  }
  out[n++] = s;
  return n;
}

std::vector<ring> parseRings(std::string_view text) {
  std::vector<ring> out;
  eachLine(text, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    std::string_view f[3];
    if (splitN(line, '|', f, 3) < 3) return;
    // The box starts inside out, so the first valid point sets all four sides.
    ring r{std::string(f[0]), std::string(f[1]), {}, {}, std::numeric_limits<double>::max(),
           std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
           -std::numeric_limits<double>::max()};
    std::string_view pts = f[2];
    while (!pts.empty()) {
      size_t semi = pts.find(';');
      std::string_view pt = pts.substr(0, semi);
      // Moves on before the point is parsed, so the `continue` for a malformed point skips just
      // that point and cannot loop on it.
      pts = semi == std::string_view::npos ? std::string_view() : pts.substr(semi + 1);
      size_t comma = pt.find(',');
      double x, y;
      if (comma == std::string_view::npos || !parseDouble(pt.substr(0, comma), x) ||
          !parseDouble(pt.substr(comma + 1), y))
        continue;
      r.x.push_back(x);
      r.y.push_back(y);
      r.minX = std::min(r.minX, x);
      r.maxX = std::max(r.maxX, x);
      r.minY = std::min(r.minY, y);
      r.maxY = std::max(r.maxY, y);
    }
    out.push_back(std::move(r));
  });
  return out;
}

}  // namespace

nlohmann::ordered_json placeJSON(const Place& p) {
  return {{"cc", p.Cc}, {"region", p.Region}, {"city", p.City}, {"tw", p.Tw}, {"twEn", p.TwEn}};
}

bool inside(const ring& r, double x, double y) {
  if (r.x.empty() || x < r.minX || x > r.maxX || y < r.minY || y > r.maxY) return false;
  bool in = false;
  size_t n = r.x.size();
  // j trails i and starts at the last point, so the closing edge is tested even when the ring does
  // not repeat its first point.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    double yi = r.y[i], yj = r.y[j];
    // Only edges that pass the height y count, with one end above y and the other at or below it.
    // A corner shared by two edges is therefore not counted twice on the way up or down, and a
    // level edge is skipped, which keeps yj - yi from being zero.
    if ((y < yi) != (y < yj)) {
      double cross = r.x[i] + (r.x[j] - r.x[i]) * (y - yi) / (yj - yi);
      // Counts the edges to the right of the point. In the square 0,0 to 2,2 the point 1,1 has one
      // such edge, at x = 2, so it is inside.
      if (x < cross) in = !in;
    }
  }
  return in;
}

namespace {

// Calls fn for every line of a gzip stream, inflated piece by piece (the whole text is never
// held). A broken header yields no line; a later fault ends the lines there.
template <class F>
void eachGzipLine(std::string_view gz, F fn) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib accept a gzip wrapper only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string buf(1 << 18, '\0');
  size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + have);
    zs.avail_out = static_cast<uInt>(buf.size() - have);
    int rc = inflate(&zs, Z_NO_FLUSH);
    have = buf.size() - zs.avail_out;
    std::string_view text(buf.data(), have);
    if (rc == Z_STREAM_END) {
      // At the end of the stream the last line counts even without a newline.
      eachLine(text, fn);
      break;
    }
    if (rc != Z_OK) break;
    size_t nl = text.rfind('\n');
    if (nl == std::string_view::npos) continue;
    eachLine(text.substr(0, nl), fn);
    // The unfinished line moves to the front and the next output is appended to it. With have =
    // 100 and the last newline at 89, 10 bytes stay.
    size_t rest = have - nl - 1;
    std::memmove(buf.data(), buf.data() + nl + 1, rest);
    have = rest;
  }
  inflateEnd(&zs);
}

}  // namespace

GeoData::GeoData(std::string_view rings, std::string_view worldGz) : rings_(parseRings(rings)) {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Index = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;
  Index ccIdx, regionIdx;
  std::vector<uint32_t> cellOf;
  // Returns the index of a text, storing it on first sight, so repeated country and region names
  // cost one number per row.
  auto intern = [](Index& idx, std::vector<std::string>& texts, std::string_view s) {
    auto it = idx.find(s);
    if (it != idx.end()) return it->second;
    uint32_t k = static_cast<uint32_t>(texts.size());
    texts.emplace_back(s);
    idx.emplace(std::string(s), k);
    return k;
  };
  eachGzipLine(worldGz, [&](std::string_view line) {
    // Seven slots for six used fields: anything after the flag lands in the seventh and cannot
    // spoil the comparison with "1".
    std::string_view f[7];
    size_t n = splitN(line, '\t', f, 7);
    double lat, lon;
    if (n < 5 || !parseDouble(f[0], lat) || !parseDouble(f[1], lon) || !sane(lat, lon)) return;
    int64_t key = cellKey(lat, lon);
    if (key < 0 || key >= kCellKeys || lat_.size() >= std::numeric_limits<uint32_t>::max()) return;
    uint32_t cc = intern(ccIdx, ccText_, f[2]);
    // Every reason to drop a row must come before the first push_back, or the columns would no
    // longer line up by row number.
    if (cc > std::numeric_limits<uint16_t>::max()) return;
    lat_.push_back(static_cast<float>(lat));
    lon_.push_back(static_cast<float>(lon));
    cc_.push_back(static_cast<uint16_t>(cc));
    region_.push_back(intern(regionIdx, regionText_, f[3]));
    names_.append(f[4]);
    nameEnd_.push_back(static_cast<uint32_t>(names_.size()));
    pref_.push_back(n >= 6 && f[5] == "1");
    cellOf.push_back(static_cast<uint32_t>(key));
  });
  // The cell index as one array of rows grouped by cell, in row order within each cell.
  cellStart_.assign(kCellKeys + 1, 0);
  // A counting sort. For rows in cells 5, 3, 5 the sums give cell 3 the range 0 to 1 and cell 5
  // the range 1 to 3, and cellRows_ becomes 1, 0, 2. Counting at k + 1 is what turns the sums into
  // start positions.
  for (uint32_t k : cellOf) cellStart_[k + 1]++;
  for (int k = 0; k < kCellKeys; k++) cellStart_[k + 1] += cellStart_[k];
  cellRows_.resize(cellOf.size());
  // A copy serves as the write positions, because cellStart_ must keep the starts.
  std::vector<uint32_t> fill(cellStart_.begin(), cellStart_.end() - 1);
  for (uint32_t row = 0; row < cellOf.size(); row++) cellRows_[fill[cellOf[row]]++] = row;
  names_.shrink_to_fit();
}

size_t GeoData::worldBytes() const {
  size_t b = lat_.capacity() * 4 + lon_.capacity() * 4 + cc_.capacity() * 2 + region_.capacity() * 4 +
             nameEnd_.capacity() * 4 + names_.capacity() + pref_.capacity() + cellStart_.capacity() * 4 +
             cellRows_.capacity() * 4;
  for (const auto& s : ccText_) b += sizeof s + s.capacity();
  for (const auto& s : regionText_) b += sizeof s + s.capacity();
  return b;
}

Place GeoData::rowPlace(uint32_t row) const {
  uint32_t start = row == 0 ? 0 : nameEnd_[row - 1];
  return Place{ccText_[cc_[row]], regionText_[region_[row]], names_.substr(start, nameEnd_[row] - start), "", ""};
}

std::pair<int64_t, double> GeoData::nearest(bool preferredOnly, int radius, double lat, double lon) const {
  // A degree of longitude shrinks with the cosine of the latitude; without the factor, towns to
  // the east and west would seem too far away far from the equator.
  double c = std::cos(lat * M_PI / 180);
  int64_t best = -1;
  double bestD = 0;
  if (cellStart_.empty() || !sane(lat, lon)) return {best, bestD};
  for (int i = 0; i <= radius; i++) {
    // A hit in the position's own cell does not end the search, since a nearer town may lie just
    // across the border; ring 1 is searched as well. From ring 2 on, any hit so far is enough.
    if (i > 1 && best >= 0) break;
    for (int j = -i; j <= i; j++) {
      for (int k = -i; k <= i; k++) {
        // Visits only the outline of the square, as its inner cells were done in earlier rounds.
        if (std::max(std::abs(j), std::abs(k)) != i) continue;
        int64_t key = cellKey(lat + j, lon + k);
        if (key < 0 || key >= kCellKeys) continue;
        for (uint32_t at = cellStart_[key]; at < cellStart_[key + 1]; at++) {
          uint32_t row = cellRows_[at];
          if (preferredOnly && !pref_[row]) continue;
          double dy = lat_[row] - lat, dx = (lon_[row] - lon) * c;
          double d = dy * dy + dx * dx;
          if (best < 0 || d < bestD) {
            best = row;
            bestD = d;
          }
        }
      }
    }
  }
  return {best, bestD};
}

std::optional<Place> GeoData::lookup(double lat, double lon) const {
  if (!sane(lat, lon)) return std::nullopt;
  if (lat > 21.5 && lat < 26.6 && lon > 118 && lon < 122.5) {
    // Counts per Chinese name whether the point lies in an odd number of its rings. A ring within
    // another of the same name thus works as a hole: two hits make the count even and the name is
    // passed over.
    std::vector<std::pair<const std::string*, bool>> parity;
    for (const ring& r : rings_) {
      if (!inside(r, lon, lat)) continue;
      auto it = std::find_if(parity.begin(), parity.end(), [&](const auto& p) { return *p.first == r.zh; });
      if (it == parity.end())
        parity.emplace_back(&r.zh, true);
      else
        it->second = !it->second;
    }
    for (const auto& [zh, odd] : parity) {
      if (!odd) continue;
      for (const ring& r : rings_)
        if (r.zh == *zh) return Place{"TW", "", "", r.zh, r.en};
    }
  }
  if (lat_.empty()) return std::nullopt;
  auto [row, d2] = nearest(true, 1, lat, lon);
  // Turns degrees into kilometres: 0.3 degrees is about 33 km, over the limit of 30, so the search
  // is repeated over all towns and up to 4 cells away.
  if (row < 0 || std::sqrt(d2) * 111.2 > 30) std::tie(row, d2) = nearest(false, 4, lat, lon);
  if (row < 0) return std::nullopt;
  return rowPlace(static_cast<uint32_t>(row));
}

const GeoData& geoLoad() {
  static const GeoData data(embedded::twRings(), embedded::worldPlacesGz());
  return data;
}

std::optional<Place> geoLookup(double lat, double lon) { return geoLoad().lookup(lat, lon); }

std::pair<int64_t, double> nearest(bool preferredOnly, int radius, double lat, double lon) {
  return geoLoad().nearest(preferredOnly, radius, lat, lon);
}

}  // namespace th
