#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The search box's query as the household types it ("去年京都的照片", "發票 2024"): kind
// words, dates and seasons are recognised and cut out, and what remains are the terms.
namespace th {

struct parsedQuery {
  std::set<std::string> kinds;  // "image", "video", "audio", "doc", "pdf", "file"; empty: any kind
  int64_t from = 0;             // half-open range in Unix seconds; from == 0: no date filter
  int64_t to = 0;
  std::vector<std::string> terms;
  std::string date;  // a label of the range for the summary; left empty
  // The query's blank-separated pieces before anything was cut out: a file whose name holds
  // them all is a hit whatever the kind words and dates say (a name such as 報名表格.pdf).
  std::vector<std::string> raw;

  // {"kinds": sorted kinds, "terms": terms, "date": label}, for the page's summary chips.
  nlohmann::ordered_json toPublic() const;
};

parsedQuery parseQuery(std::string_view query, int64_t now);

// Unix seconds of local midnight of that day; months and days out of range roll over
// (month 13 of y is January of y + 1).
int64_t ymd(int year, int month, int day);

}  // namespace th
