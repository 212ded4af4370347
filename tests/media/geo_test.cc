/*
 * Checks how a coordinate becomes a place and then search words. GeoData takes county outlines as
 * text and a gzipped list of world places: a point inside an outline answers with the county,
 * otherwise the list is searched for a place near enough. The first tests use small made-up data
 * where each rule can be worked out by hand; the later ones use the embedded data with real towns.
 * The county names and the search words are compared literally, so a change in their spelling
 * shows up here.
 */
#include "media/geo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

#include "base/codec.h"

namespace th {
namespace {

// Writes the four corners in order round the edge as "x,y" pairs, x being the longitude and y the
// latitude. The last point does not repeat the first.
std::string square(double x0, double y0, double x1, double y1) {
  auto pt = [](double x, double y) { return std::to_string(x) + "," + std::to_string(y); };
  return pt(x0, y0) + ";" + pt(x1, y0) + ";" + pt(x1, y1) + ";" + pt(x0, y1);
}

// Two counties inside the Taiwan box: 甲市 with a hole (a ring of the same name inside it),
// 乙縣 with an island; and a world list around them and elsewhere.
const GeoData& fixture() {
  // Both inputs mix good rows with faulty ones. The comment, the empty line and "broken line" give
  // no ring, which leaves four; of the nine world rows the two-field one is dropped, which leaves
  // eight. Tests refer to places by their position among those eight, so new rows belong at the
  // end.
  static const GeoData g(
      "# test rings\r\n\n" + std::string("甲市|Jia City|") + square(120, 23, 121, 24) + "\n" +
          "甲市|Jia City|" + square(120.4, 23.4, 120.6, 23.6) + "\n" + "乙縣|Yi County|" + square(121, 23, 122, 24) +
          ";bad;1,x\n" + "乙縣|Yi County again|" + square(119.5, 23.5, 119.7, 23.7) + "\n" + "broken line\n",
      gzipEncode(
          "24.500\t118.600\tCN\tFujian\tCoast Town\t0\n"
          "23.500\t120.500\tTW\tTaiwan\tHole Village\t0\n"
          "40.000\t10.000\tIT\tLazio\tPreferred\t1\n"
          "40.000\t10.150\tIT\tLazio\tNearer\t0\n"
          "50.000\t20.000\tPL\tLesser Poland\tFar Preferred\t1\n"
          "50.000\t20.450\tPL\tLesser Poland\tNear Village\t0\n"
          "10.000\t-179.900\tFJ\t\tWest Side\t1\n"
          "short\tline\n"
          "12.000\t30.000\tSD\tNorth\tFlagless\n",
          6));
  return g;
}

// Turns a distance into degrees of longitude, which shrink with the cosine of the latitude. At 40
// degrees one degree is about 85.2 km, so 20 km are about 0.235 degrees.
double lonKm(double lat, double km) { return km / (111.2 * std::cos(lat * M_PI / 180)); }

TEST(Geo, RingsAndWorldList) {
  const GeoData& g = fixture();
  ASSERT_EQ(g.rings().size(), 4u);
  EXPECT_EQ(g.rings()[2].x.size(), 4u) << "a point without a comma or with a bad number is skipped";
  EXPECT_EQ(g.places(), 8u);
  // In the 20 km case the plain row is only about 7 km away and still loses to the preferred one.
  // At 40 km the preferred row is too far, and the plain one about 8 km away wins.
  struct Case {
    const char* name;
    double lat, lon;
    std::optional<Place> want;
  } cases[] = {
      {"county ring", 23.2, 120.2, Place{"TW", "", "", "甲市", "Jia City"}},
      {"island of another county", 23.6, 119.6, Place{"TW", "", "", "乙縣", "Yi County"}},
      {"hole falls to the world list", 23.5, 120.5, Place{"TW", "Taiwan", "Hole Village", "", ""}},
      {"box off every ring", 24.5, 118.5, Place{"CN", "Fujian", "Coast Town", "", ""}},
      {"preferred 20 km away beats a nearer one", 40, 10 + lonKm(40, 20), Place{"IT", "Lazio", "Preferred", "", ""}},
      {"preferred 40 km away gives the nearest", 50, 20 + lonKm(50, 40),
       Place{"PL", "Lesser Poland", "Near Village", "", ""}},
      {"mid-ocean", -40, -120, std::nullopt},
      {"no wrap-around at the date line", 10, 179.9, std::nullopt},
      {"not a number", NAN, 10, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(g.lookup(c.lat, c.lon), c.want) << c.name;
  // The row with five fields has no flag; nearest counts ring 0 and 1.
  EXPECT_EQ(g.nearest(true, 1, 12, 30).first, -1);
  // The answer is a position in the kept rows: the dropped row is not counted, so Flagless is 7
  // and West Side is 6.
  EXPECT_EQ(g.nearest(false, 1, 12.5, 31.5).first, 7);
  EXPECT_EQ(g.nearest(false, 4, 10, -179.5).first, 6);
}

TEST(Geo, BrokenWorldListKeepsTaiwan) {
  GeoData g("甲市|Jia City|" + square(120, 23, 121, 24), "not gzip");
  EXPECT_EQ(g.places(), 0u);
  // The same point lies in the hole of the fixture's ring; here there is no inner ring, so the
  // county answers.
  EXPECT_EQ(g.lookup(23.5, 120.5)->Tw, "甲市");
  EXPECT_EQ(g.lookup(48.85, 2.35), std::nullopt);
  // A stream cut short keeps the whole lines before the cut.
  std::string rows;
  for (int i = 0; i < 20000; i++) rows += std::to_string(i % 80) + ".5\t10.5\tXX\tR\tTown " + std::to_string(i) + "\t1\n";
  std::string gz = gzipEncode(rows, 1);
  GeoData cut("", gz.substr(0, gz.size() / 2));
  EXPECT_GT(cut.places(), 0u);
  EXPECT_LT(cut.places(), 20000u);
  // The uncut stream gives every row, which shows that the lower count above comes from the cut
  // alone.
  EXPECT_EQ(GeoData("", gz).places(), 20000u);
}

// The order is city, region, country code, country name, each followed by its Chinese form where
// one is known. A region equal to the city is repeated, the unknown code ZZ stands alone, and an
// empty place gives no words.
TEST(Geo, PlaceWords) {
  EXPECT_EQ(placeWords(Place{"FR", "", "Paris", "", ""}), "Paris FR 法國");
  EXPECT_EQ(placeWords(Place{"JP", "Kyoto", "Kyoto", "", ""}), "Kyoto 京都 Kyoto 京都 JP 日本");
  EXPECT_EQ(placeWords(Place{"TW", "", "", "台北市", "Taipei City"}), "台北市 Taipei City TW 台灣 台灣 臺灣");
  EXPECT_EQ(placeWords(Place{"ZZ", "Hyōgo", "Kobe", "", ""}), "Kobe 神戶 Hyōgo 兵庫 ZZ");
  EXPECT_EQ(placeWords(Place{}), "");
  EXPECT_EQ(placeJSON(Place{"FR", "", "Paris", "", ""}).dump(),
            R"({"cc":"FR","region":"","city":"Paris","tw":"","twEn":""})");
}

TEST(Geo, EmbeddedData) {
  // Concurrent first lookups share one load.
  std::vector<std::thread> ts;
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed. Equal pointers show that there is one loaded object.
  std::vector<const GeoData*> seen(4);
  for (int i = 0; i < 4; i++) ts.emplace_back([&, i] { seen[i] = &geoLoad(); });
  for (auto& t : ts) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_GT(geoLoad().places(), 130000u);

  // A missing answer becomes the code "none", so it shows as a failed comparison instead of an
  // access to an empty optional.
  auto at = [](double lat, double lon) { return geoLookup(lat, lon).value_or(Place{"none", "", "", "", ""}); };
  Place kyoto = at(35.0116, 135.7681);
  EXPECT_EQ(kyoto.Cc, "JP");
  EXPECT_EQ(kyoto.City, "Kyoto");
  EXPECT_EQ(at(48.8566, 2.3522).Cc, "FR");
  Place kobe = at(34.6901, 135.1955);
  EXPECT_EQ(kobe.Region, "Hyōgo");
  EXPECT_NE(placeWords(kobe).find("兵庫"), std::string::npos);
  EXPECT_EQ(geoLookup(-48, -125), std::nullopt) << "southern Pacific";
  struct Case {
    double lat, lon;
    const char *tw, *en;
  } tw[] = {
      {25.0340, 121.5645, "台北市", "Taipei City"},  {24.9936, 121.3010, "桃園市", "Taoyuan City"},
      {24.4368, 118.3186, "金門縣", "Kinmen County"}, {23.5711, 119.5793, "澎湖縣", "Penghu County"},
      {25.0120, 121.4650, "新北市", "New Taipei City"}, {22.6273, 120.3014, "高雄市", "Kaohsiung City"},
      {23.4801, 120.4491, "嘉義市", "Chiayi City"},
  };
  for (auto& c : tw) {
    Place p = at(c.lat, c.lon);
    EXPECT_EQ(p.Cc, "TW") << c.tw;
    EXPECT_EQ(p.Tw, c.tw);
    EXPECT_EQ(p.TwEn, c.en);
    // Inside a county the world list is not consulted, so the city stays empty.
    EXPECT_EQ(p.City, "") << c.tw;
  }
  // Xiamen is close to Kinmen but on the other side of the outlines, so the answer must come from
  // the world list.
  Place xiamen = at(24.4798, 118.0894);
  EXPECT_EQ(xiamen.Cc, "CN");
  EXPECT_EQ(xiamen.Tw, "");
}

// Known places at the edges: outlying islands, towns whose names the data writes with
// macrons, a town named like another prefecture, and the open sea.
TEST(Geo, KnownPlaces) {
  struct Case {
    const char* name;
    double lat, lon;
    const char* tw;     // the county, or "" for a place of the world list
    const char* words;  // search words the place must give ("" for none at all)
  } cases[] = {
      {"Nangan", 26.1597, 119.9490, "連江縣", "連江縣"},
      {"Dongyin", 26.3680, 120.4900, "連江縣", "連江縣"},
      {"Jincheng", 24.4340, 118.3170, "金門縣", "金門縣"},
      {"Dadan", 24.3820, 118.3300, "金門縣", "金門縣"},
      {"Magong", 23.5660, 119.5790, "澎湖縣", "澎湖縣"},
      {"Green Island", 22.6600, 121.4900, "台東縣", "台東縣"},
      {"Orchid Island", 22.0500, 121.5500, "台東縣", "台東縣"},
      {"Xiaoliuqiu", 22.3400, 120.3700, "屏東縣", "屏東縣"},
      {"Taipei 101", 25.0340, 121.5645, "台北市", "台北市"},
      {"Suita", 34.7590, 135.5160, "", "大阪"},
      {"Sakai", 34.5733, 135.4830, "", "大阪"},
      // The world list names the nearer preferred town Imaichi (merged into Nikkō in 2006).
      {"Nikkō", 36.7198, 139.6982, "", "栃木"},
      {"Kyoto", 35.0116, 135.7681, "", "京都"},
  };
  for (auto& c : cases) {
    std::optional<Place> p = geoLookup(c.lat, c.lon);
    // Must be an ASSERT, as the lines below dereference the result.
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Tw, c.tw) << c.name << " answered " << p->Cc << " " << p->City;
    const std::string words = placeWords(*p);
    EXPECT_NE(words.find(c.words), std::string::npos) << c.name << ": " << words;
    // Ibaraki is a town in Osaka as well as a prefecture with the Chinese name 茨城. A spot in Osaka
    // must not be found under that name.
    if (std::string(c.name) == "Suita") {
      EXPECT_EQ(words.find("茨城"), std::string::npos) << words;
    }
  }
  EXPECT_EQ(geoLookup(30.0, -40.0), std::nullopt) << "the open Atlantic";
  // The Chinese name depends on the field: Ibaraki as a city gets none, while as a region, two
  // lines below, it gives 茨城.
  EXPECT_EQ(placeWords(Place{"JP", "Ōsaka", "Ibaraki", "", ""}), "Ibaraki Ōsaka 大阪 JP 日本");
  EXPECT_EQ(placeWords(Place{"JP", "Tochigi", "Nikkō", "", ""}), "Nikkō 日光 Tochigi 栃木 JP 日本");
  EXPECT_EQ(placeWords(Place{"JP", "Ibaraki", "Mito", "", ""}), "Mito Ibaraki 茨城 JP 日本");
}

}  // namespace
}  // namespace th
