// Parse throughput over a generated text of realistic schedule statements:
// the scanner alone, full validation (the admin tool's loader) and selection
// mode (one parse per schedule, ending at its first job).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "src/libs/schedlang/schedlang.h"
#include "utils/src/libs/tz/tz.h"

namespace {

const std::string* g_src = nullptr;
std::size_t g_pos = 0;
std::size_t g_end = 0;

// statements holds the offset and length of each statement within text, so a statement can be
// parsed on its own.
struct Corpus {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> statements;   // offset, length
};

// Each word is picked with equal chance.
std::string pick(std::mt19937& rng, std::initializer_list<const char*> words) {
  std::uniform_int_distribution<std::size_t> d(0, words.size() - 1);
  return *(words.begin() + d(rng));
}

// The number is below 1000, so names repeat across the corpus.
std::string name(std::mt19937& rng, const char* prefix) {
  return std::string(prefix) + std::to_string(rng() % 1000);
}

// n keeps each schedule name unique. Optional clauses appear at fixed odds, for example FREEDAYS 1
// in 5 and EXCEPT 1 in 3. Each statement gets 3 to 8 jobs, and only jobs after the first get a
// FOLLOWS.
std::string statement(std::mt19937& rng, int n) {
  std::string s = "SCHEDULE " + pick(rng, {"MASTER#", "FTA1#", ""}) + "SCHED" + std::to_string(n) + "\n";
  if (rng() % 5 == 0) s += "FREEDAYS HOLS -SA -SU\n";
  s += "ON " + pick(rng, {"MO, TU, WE, TH, FR", "WEEKDAYS", "EVERYDAY", "WORKDAYS FDNEXT",
                          "MONTHEND -1 WORKDAYS", "PAYDAYS +2 DAYS, SA FDPREV", "REQUEST"}) + "\n";
  if (rng() % 3 == 0) s += "EXCEPT " + pick(rng, {"HOLIDAYS", "FR", "QTREND +1 WEEKDAYS"}) + "\n";
  // The time is the hour times 100 plus the minute, for example 7 and 5 give 705.
  s += "AT " + std::to_string(rng() % 24 * 100 + rng() % 60) + (rng() % 8 == 0 ? " TZ EST" : "") + "\n";
  if (rng() % 2) s += "UNTIL 2300 ONUNTIL " + pick(rng, {"SUPPR", "CONT", "CANC"}) + "\n";
  s += "PRIORITY " + std::to_string(rng() % 100) + " LIMIT " + std::to_string(rng() % 50 + 1) + "\n";
  if (rng() % 2) s += "FOLLOWS " + name(rng, "PREV") + ".@, MASTER#" + name(rng, "INIT") + "\n";
  if (rng() % 3 == 0) s += "NEEDS 2 TAPES OPENS /data/in/feed.dat (-s %p)\n";
  if (rng() % 4 == 0) s += "PROMPT \"Reply to continue with ^RUNDATE^\"\n";
  s += "CARRYFORWARD\n:\n";
  int jobs = 3 + static_cast<int>(rng() % 6);
  for (int j = 0; j < jobs; ++j) {
    s += name(rng, "JOB") + " SCRIPTNAME \"/opt/batch/bin/" + name(rng, "step") + ".sh ^P1^\"\n";
    s += " STREAMLOGON batch\n DESCRIPTION \"Step " + std::to_string(j) + " of the nightly run\"\n";
    if (rng() % 3 == 0) s += " RCCONDSUCC \"(RC=0) OR (RC>4 AND RC<=8)\"\n";
    if (rng() % 4 == 0) s += " RECOVERY RERUN AFTER RECOV1\n";
    if (j > 0) s += " FOLLOWS " + name(rng, "JOB") + "\n";
    if (rng() % 5 == 0) s += " AT 0" + std::to_string(rng() % 10) + "30 EVERY 30\n";
  }
  s += "END\n";
  return s;
}

const Corpus& corpus() {
  // The corpus is built once, on first use, from a fixed seed. Statements are added until the size
  // target is reached, so the text ends slightly past it.
  static Corpus c = [] {
    Corpus out;
    std::mt19937 rng(20240601);
    std::size_t want = 50u << 20;
    // SCHED_BENCH_MB overrides the default 50 MiB target, in MiB.
    if (const char* mb = std::getenv("SCHED_BENCH_MB")) want = std::strtoul(mb, nullptr, 10) << 20;
    for (int n = 0; out.text.size() < want; ++n) {
      std::string s = statement(rng, n);
      out.statements.emplace_back(out.text.size(), s.size());
      out.text += s;
    }
    if (const char* tree = std::getenv("VZ_TREE")) {
      // The string is static so the pointer passed on stays valid after the lambda returns.
      static std::string dir = std::string(tree) + "/zoneinfo";
      libtz_set_zone_dir(dir.c_str());
    }
    return out;
  }();
  return c;
}

void BM_ScannerOnly(benchmark::State& state) {
  const Corpus& c = corpus();
  // Each iteration restarts the scanner at the start of the whole text. DoNotOptimize keeps the
  // token count, and so the loop, from being dropped.
  for (auto _ : state) {
    sch_lex_begin(c.text.data(), c.text.size());
    long tokens = 0;
    while (sch_yylex() != sch_tok::SCH_EOF) ++tokens;
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.statements.size()));
}

void BM_FullValidation(benchmark::State& state) {
  const Corpus& c = corpus();
  char msg[256];
  for (auto _ : state) {
    int line = 0;
    // On a failure, the line and the message are reported and the benchmark stops at once.
    int rc = sch_validate(c.text.data(), c.text.size(), 16, msg, sizeof msg, &line);
    if (rc != 0) {
      state.SkipWithError(("line " + std::to_string(line) + ": " + msg).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.statements.size()));
}

// The parse of each schedule's rules, as the selection makes it: up to the
// first job, the longest such a parse can be.
void BM_SelectionMode(benchmark::State& state) {
  const Corpus& c = corpus();
  sch_rules rules;
  for (auto _ : state) {
    // Each statement is parsed from its own offset and length. Any result other than kResolved
    // aborts the benchmark.
    for (const auto& [offset, length] : c.statements) {
      if (sch_parse_rules_text(c.text.data() + offset, length, 1, "MASTER", &rules) !=
          sch_stop::kResolved) {
        state.SkipWithError("parse failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.statements.size()));
}

// One iteration is a pass over tens of megabytes, so three fixed iterations replace automatic
// iteration tuning.
BENCHMARK(BM_ScannerOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullValidation)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SelectionMode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
