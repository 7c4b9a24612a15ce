// The html forecast of the demo installation as a real browser reads it: the
// page rendered by a headless chromium, its document dumped, and the grid's
// marks compared with the rows of the csv form of the same forecast. Skipped
// only where chromium is not installed (make test installs it).
#include "src/vezerira/e2e_util.h"

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vz_e2e::Result;
using vz_e2e::run;
using vz_e2e::spit;

// The README's range: the days around the demo's production date.
constexpr const char* kFrom = "12/24/2026";
constexpr const char* kTo = "01/04/2027";
constexpr int kDates = 12;

std::string find_chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (fs::exists(p)) return p;
  }
  return "";
}

class ForecastInBrowser : public vz_e2e::Tree {
 protected:
  ForecastInBrowser() : Tree("browser") {}
  Result admin(std::vector<std::string> args) {
    args.insert(args.begin(), {admin_, "--home", home_.string()});
    return run(args, dir_);
  }
};

TEST_F(ForecastInBrowser, GridHoldsExactlyTheMarksOfTheCsvForm) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";

  Result r = run({admin_, "init", "--home", home_.string(), "--cpu", "MASTER"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path demo = fs::absolute("../examples/demo");
  r = admin({"load-calendars", (demo / "calendars.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = admin({"load-schedules", (demo / "master.txt").string(), (demo / "fta1.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;

  Result csv = admin({"forecast", "--from", kFrom, "--to", kTo, "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  Result html = admin({"forecast", "--from", kFrom, "--to", kTo, "--format", "html"});
  ASSERT_EQ(html.status, 0) << html.err;
  const fs::path page = dir_ / "forecast.html";
  spit(page, html.out);

  Result dom = run({chromium, "--headless", "--no-sandbox", "--disable-gpu",
                    "--user-data-dir=" + (dir_ / "profile").string(), "--dump-dom",
                    "file://" + page.string()},
                   dir_, -1, "", {"HOME=" + dir_.string()});
  ASSERT_EQ(dom.status, 0) << dom.err;
  ASSERT_NE(dom.out.find("</html>"), std::string::npos) << dom.out.substr(0, 500) << dom.err;

  std::set<std::string> want;
  std::istringstream rows(csv.out);
  std::string line;
  std::getline(rows, line);  // the header
  while (std::getline(rows, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    ASSERT_EQ(f.size(), 6u) << line;
    want.insert(f[0] + " " + f[1] + "#" + f[2]);
  }
  ASSERT_GT(want.size(), static_cast<std::size_t>(kDates));

  // Every cell of the grid, marked or not, with what the browser made of it.
  std::set<std::string> got;
  int marks = 0;
  const std::regex mark(R"re(<td class="run[^"]*" data-date="(\d{8})" data-schedule="([^"]+)")re");
  for (std::sregex_iterator it(dom.out.begin(), dom.out.end(), mark), end; it != end; ++it) {
    got.insert((*it)[1].str() + " " + (*it)[2].str());
    ++marks;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(marks, static_cast<int>(want.size())) << "a mark appears twice";

  // One head per date, and every body row as wide as the heads.
  const std::regex head(R"re(<th[^>]* data-date="\d{8}")re");
  EXPECT_EQ(std::distance(std::sregex_iterator(dom.out.begin(), dom.out.end(), head),
                          std::sregex_iterator()),
            kDates);
  const std::regex body_row(
      R"re(<tr><th class="name">([^<]*)</th>((?:<td[^>]*>[^<]*</td>)*)</tr>)re");
  const std::regex cell(R"re(<td(?: class="([^"]*)")?[^>]*?(?: title="([^"]*)")?>)re");
  int body_rows = 0;
  // Each schedule's cells in date order: the shade (without the month's
  // line) and the title.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> cells_of;
  for (std::sregex_iterator it(dom.out.begin(), dom.out.end(), body_row), end; it != end; ++it) {
    const std::string cells = (*it)[2].str();
    auto& row = cells_of[(*it)[1].str()];
    for (std::sregex_iterator c(cells.begin(), cells.end(), cell), e; c != e; ++c) {
      std::string shade;
      std::istringstream words((*c)[1].str());
      for (std::string w; words >> w;)
        if (w == "we" || w == "ho" || w == "fr") shade = w;
      row.emplace_back(shade, (*c)[2].str());
    }
    EXPECT_EQ(row.size(), static_cast<std::size_t>(kDates)) << it->str().substr(0, 200);
    ++body_rows;
  }
  // Each cell is shaded by its own schedule's free days, and says why. Only
  // the FTA1 schedules with FREEDAYS have cells of their FREEDAYS calendar;
  // FTA1#SHIPPING (FREEDAYS SHUTDOWN -SA) works on the holiday 12/25 and on
  // Saturdays, and has Sundays and the SHUTDOWN dates free.
  const std::set<std::string> with_freedays = {"FTA1#SHIPPING", "FTA1#INVENTRY", "FTA1#LABTEST"};
  for (const auto& [name, row] : cells_of) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (with_freedays.count(name) == 0) {
        EXPECT_NE(row[i].first, "fr") << name << " column " << i;
      }
      if (!row[i].first.empty()) {
        EXPECT_NE(row[i].second.find("free: "), std::string::npos) << name << " column " << i;
      }
    }
  }
  struct Cell {
    const char* schedule;
    int column;  // from 0 = 12/24
    const char* shade;
    const char* why;
  };
  const Cell kCells[] = {
      {"FTA1#SHIPPING", 1, "", ""},  // 12/25: HOLIDAYS do not count for it
      {"FTA1#SHIPPING", 2, "", ""},  // Saturday: -SA
      {"FTA1#SHIPPING", 3, "we", "free: Sunday, which FREEDAYS SHUTDOWN leaves free"},
      {"FTA1#SHIPPING", 5, "fr", "free: in its FREEDAYS calendar SHUTDOWN"},
      {"MASTER#BILLING", 1, "ho", "free: in HOLIDAYS"},
      {"MASTER#BILLING", 3, "we", "free: the weekend"},
      {"MASTER#BILLING", 5, "", ""},  // 12/29 is SHUTDOWN's, not BILLING's
  };
  for (const Cell& c : kCells) {
    ASSERT_EQ(cells_of.count(c.schedule), 1u) << c.schedule;
    const auto& [shade, title] = cells_of[c.schedule].at(static_cast<std::size_t>(c.column));
    EXPECT_EQ(shade, c.shade) << c.schedule << " column " << c.column;
    if (c.why[0] == '\0') {
      EXPECT_EQ(title.find("free: "), std::string::npos) << c.schedule << " column " << c.column;
    } else {
      EXPECT_NE(title.find(c.why), std::string::npos) << c.schedule << " " << title;
    }
  }
  // The column heads shade the installation's weekend and HOLIDAYS only.
  struct Head {
    const char* date;
    const char* shade;
  };
  const Head kHeads[] = {{"20261224", ""},   {"20261225", "ho"}, {"20261227", "we"},
                         {"20261229", ""}, {"20270101", "ho"}, {"20270104", ""}};
  for (const Head& h : kHeads) {
    const std::regex th(std::string(R"re(<th( class="([^"]*)")? title="[^"]*" data-date=")re") +
                        h.date + "\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom.out, m, th)) << h.date;
    std::string shade = m[2].str();
    if (const std::size_t ms = shade.find("ms"); ms != std::string::npos) shade.erase(ms, 2);
    while (!shade.empty() && shade.back() == ' ') shade.pop_back();
    EXPECT_EQ(shade, h.shade) << h.date;
  }

  std::set<std::string> schedules;
  for (const std::string& w : want) schedules.insert(w.substr(9));
  EXPECT_EQ(body_rows, static_cast<int>(schedules.size()));
}

}  // namespace
