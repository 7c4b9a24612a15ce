// The selection loop: walks every schedule of the master database, parses its
// stored text into its rules, decides through runs_on whether it runs on the
// production date, and records the schedules selected with the resolver, with
// their start time, priority and predecessors.
#include "src/vezerira/vezerira.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/libs/opts/opts.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

// ---- Selection state (one run) ----
m_dbhandle* dbcom = nullptr;
char this_cpu[kVzNameMax + 1] = "";
short sked_timeday = 0;

// A schedule's stored text handed to the scanner one character at a time:
// lines joined by single newlines, no newline after the last one. A line
// stored in continuation pieces is handed out piece after piece with no
// newline between them, one stored line at a time, so a joined line needs no
// buffer of its own and is never cut. The records are read as the scanner
// asks for them, so a record past the point where the parse ends is never read.
class StoredText final : public sch_text_source {
 public:
  StoredText(m_dbhandle* db, const char* cpu, const char* sched) : db_(db) {
    bounded_copy(cpu_, sizeof cpu_, cpu);
    bounded_copy(sched_, sizeof sched_, sched);
  }
  int next() override {
    if (ended_) return -1;
    for (;;) {
      if (at_ != nullptr && *at_ != '\0') return static_cast<unsigned char>(*at_++);
      const bool started = index_ != 0;
      const bool joined = continues_;
      bool line_ends = true;
      const int rc = m_read_schedule_piece(db_, cpu_, sched_, line_, &index_, &line_ends);
      if (rc == M_END) {
        ended_ = true;
        at_ = nullptr;
        return -1;
      }
      if (rc != 0) {
        // The database's text of the failure, kept before anything else uses the handle.
        unsigned short len = 0;
        m_access_err_msg(db_, error_, &len);
        ended_ = true;
        return -2;
      }
      continues_ = !line_ends;
      at_ = line_;
      if (joined) continue;
      if (started) return '\n';
    }
  }
  const char* error() const { return error_; }

 private:
  m_dbhandle* db_;
  char cpu_[kVzNameMax + 1] = "";
  char sched_[kVzNameMax + 1] = "";
  int index_ = 0;  // cursor of m_read_schedule_piece; 0 = not started
  char line_[M_LINE_SIZE] = "";
  const char* at_ = nullptr;  // next character of line_ to hand out
  bool continues_ = false;    // line_ was a continuation piece
  bool ended_ = false;
  char error_[M_MSG_SIZE] = "";
};

// The resolver's side of a schedule the selection decides on; the first
// failure of the resolver stops the rules, and the run with it.
class ToResolver final : public runcycle_feed {
 public:
  ToResolver(const char* cpu, const char* sched) : cpu_(cpu), sched_(sched) {}
  void schedule() override {
    if (status.goes_on()) status = resolve_schedule(cpu_, sched_);
  }
  void entry(const sch_entry& e) override {
    if (status.goes_on()) status = resolve_entry(cpu_, sched_, e);
  }
  bool stopped() const override { return !status.goes_on(); }
  run_status status;

 private:
  const char* cpu_;
  const char* sched_;
};

}  // namespace

// ---- Selection loop ----

int user_requested_schedule(vezerira_env* env, const char* cpu, const char* sched) {
  for (const user_sched_node* n = env->first_user_sched; n != nullptr; n = n->next) {
    if (std::strcmp(n->cpu, cpu) == 0 && std::strcmp(n->sched, sched) == 0) return 1;
  }
  return 0;
}

void upshift(char* s) {
  for (; *s != '\0'; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

run_status resolver_result(int rc) {
  if (rc == 1) return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kOutOfMemory));
  if (rc == 2) return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kDependencyAddedLate));
  if (rc == 3) return run_status::fails(msg::failure(MSG_STDERR, msg::vortala::kFollowsHalfNamed));
  return {};
}

run_status report_rules_error(const sch_rules& rules, const char* read_error) {
  switch (rules.stop) {
    case sch_stop::kReadError:
      return run_status::fails(
          msg::failure(MSG_STDERR, msg::vortala::kScheduleTextUnreadable, read_error));
    case sch_stop::kScannerError:
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", rules.error_text.c_str());
      return run_status::ends(2);
    default:
      msg::issue(MSG_STDERR, msg::vortala::kScheduleSyntaxError);
      std::fprintf(stderr, "%s\n", rules.error_text.c_str());
      std::fflush(stderr);
      return run_status::ends(2);
  }
}

void selection_start(vezerira_env* env) {
  dbcom = env->dbcom;
  bounded_copy(this_cpu, sizeof this_cpu, env->this_cpu_name);

  int flags[1] = {0};
  short start = 0;
  m_get_opts(flags, OPT_START, &start, 0);
  sked_timeday = start;
}

namespace {

// Decides one schedule from the text stored under its key, reading the text
// along its chain, with every message in place. A parser that could not go on
// ends the walk as a failed read of the schedules does.
run_status decide_stored(vezerira_env* env, const char* cpu, const char* sched,
                         sch_rules* rules) {
  const int requested = user_requested_schedule(env, cpu, sched);
  StoredText text(dbcom, cpu, sched);
  sch_parse_rules(text, env->db_version, this_cpu, rules);
  ToResolver feed(cpu, sched);
  const runcycle_verdict verdict = runs_on(*rules, requested, &feed);
  if (verdict == runcycle_verdict::kStopped) return feed.status;
  if (verdict == runcycle_verdict::kFailed) {
    const runcycle_failure* f = runcycle_failed();
    return run_status::fails(msg::failure(MSG_STDERR, f->id, f->text));
  }
  if (verdict == runcycle_verdict::kError) {
    if (rules->stop == sch_stop::kParserFailed) {
      return db_failure(dbcom, msg::vortala::kSchedulesUnreadable);
    }
    return report_rules_error(*rules, text.error());
  }
  return {};
}

// The walk through the index, one master read after another, from the key
// given (null: from the first). What the file-order pass cannot vouch for
// (damage, an index that leads elsewhere) is met here as it always was.
run_status walk_by_index(vezerira_env* env, const char* from_key, std::size_t width) {
  m_sched_rec rec{};
  int cursor = 0;
  if (from_key != nullptr) {
    std::memset(rec.cpu, ' ', sizeof rec.cpu);
    std::memset(rec.sched, ' ', sizeof rec.sched);
    std::memcpy(rec.cpu, from_key, width);
    std::memcpy(rec.sched, from_key + width, width);
    cursor = 2;
  }
  int rc;
  char cpu[kVzNameMax + 1];
  char sched[kVzNameMax + 1];
  sch_rules rules;
  while ((rc = m_find_schedules(dbcom, "@", "@", &cursor, &rec)) == 0) {
    pac_to_str(cpu, sizeof cpu, rec.cpu, width);
    pac_to_str(sched, sizeof sched, rec.sched, width);
    if (run_status s = decide_stored(env, cpu, sched, &rules); !s.goes_on()) return s;
  }
  if (rc != M_END) return db_failure(dbcom, msg::vortala::kSchedulesUnreadable);
  return {};
}

// The resolver calls of a schedule decided in file order, kept to be made in
// key order: 'S' the schedule itself, 'A' an AT time and day offset, 'P' a
// priority, 'F' a predecessor's two names, each NUL-terminated.
class Recording final : public runcycle_feed {
 public:
  explicit Recording(std::string* out) : out_(out) {}
  bool scheduled = false;  // the resolver receives the schedule
  void schedule() override {
    out_->push_back('S');
    scheduled = true;
  }
  void entry(const sch_entry& e) override {
    switch (e.kind) {
      case sch_entry_kind::kAt:
        out_->push_back('A');
        put(e.at_time);
        put(e.at_offset);
        break;
      case sch_entry_kind::kPriority:
        out_->push_back('P');
        put(e.priority);
        break;
      case sch_entry_kind::kFollows:
        out_->push_back('F');
        out_->append(e.follow_cpu, strnlen(e.follow_cpu, sizeof e.follow_cpu));
        out_->push_back('\0');
        out_->append(e.follow_sched, strnlen(e.follow_sched, sizeof e.follow_sched));
        out_->push_back('\0');
        break;
    }
  }

 private:
  void put(int v) { out_->append(reinterpret_cast<const char*>(&v), sizeof v); }
  std::string* out_;
};

run_status replay(std::string_view calls, const char* cpu, const char* sched) {
  ToResolver feed(cpu, sched);
  auto get = [&calls]() {
    int v = 0;
    std::memcpy(&v, calls.data(), sizeof v);
    calls.remove_prefix(sizeof v);
    return v;
  };
  auto name = [&calls](char* out, std::size_t size) {
    const std::size_t n = calls.find('\0');
    bounded_copy(out, size, calls.substr(0, n));
    calls.remove_prefix(n + 1);
  };
  while (!calls.empty()) {
    const char kind = calls.front();
    calls.remove_prefix(1);
    sch_entry e;
    switch (kind) {
      case 'S':
        feed.schedule();
        if (feed.stopped()) return feed.status;
        continue;
      case 'A':
        e.kind = sch_entry_kind::kAt;
        e.at_time = get();
        e.at_offset = get();
        break;
      case 'P':
        e.kind = sch_entry_kind::kPriority;
        e.priority = get();
        break;
      default:
        e.kind = sch_entry_kind::kFollows;
        name(e.follow_cpu, sizeof e.follow_cpu);
        name(e.follow_sched, sizeof e.follow_sched);
        break;
    }
    feed.entry(e);
    if (feed.stopped()) return feed.status;
  }
  return {};
}

// Watches a decision made ahead of its turn: a missing calendar's message
// must come in key order, so the schedule is decided again then.
class Ahead final : public runcycle_silent {
 public:
  bool missing = false;
  bool missing_calendar(const char*) override {
    missing = true;
    return true;
  }
};

// A master of the schedules file as the file-order pass left it.
struct Decided {
  long pos = 0;
  std::uint32_t calls_at = 0;   // its resolver calls in Pass::calls
  std::uint32_t calls_len = 0;
  std::uint32_t key_at = 0;     // its key in Pass::keys
  enum : unsigned char {
    kDone,       // decided: its calls are made in key order
    kAgain,      // decided again in key order from the text along its chain
    kByIndex,    // half-stored: the walk by index meets it as it always did
  } how = kDone;
  bool indexed = false;         // the index leads to it
};

struct Pass {
  std::vector<Decided> decided;  // ascending positions once the pass is over
  std::string keys;
  std::string calls;
};

// A master met by the file-order pass, on its way from the file through
// its parse to its decision.
struct Met {
  Decided d;
  bool parse = false;  // a whole text of a master stored whole: to be parsed
  bool has_lines = false;
  std::string text;
  sch_rules rules;
};

// The texts of the file-order pass are parsed on a second thread, a batch at
// a time, while this one reads the next batch from the file and decides on
// the one before: reading and deciding stay on the program's thread, which
// alone uses the database handle, the run-cycle rules and the message
// catalog; the parsing thread touches the texts it is handed and the
// language library's state of its own thread, nothing else. Its parses give
// no error texts: a schedule whose text holds an error is decided again in
// key order anyway, with its messages. Batches go back and forth one at a
// time, so the decisions are made in file order, as without the thread.
class ParsingThread {
 public:
  ParsingThread(short version, const char* this_cpu) : version_(version) {
    bounded_copy(this_cpu_, sizeof this_cpu_, this_cpu);
    // Without a second thread the batches are parsed here, the same way.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~ParsingThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ParsingThread(const ParsingThread&) = delete;
  ParsingThread& operator=(const ParsingThread&) = delete;

  // Hands a batch over; the one handed over before must have been taken back.
  void start(std::span<Met> batch) {
    if (!thread_.joinable()) {
      parse(batch);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch_ = batch;
      handed_ = true;
    }
    wake_.notify_all();
  }
  // Waits until the batch handed over is parsed.
  void finish() {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return !handed_; });
  }

 private:
  void parse(std::span<Met> batch) const {
    for (Met& m : batch) {
      if (m.parse) {
        sch_parse_rules_text(m.text.data(), m.text.size(), version_, this_cpu_, &m.rules,
                             sch_error_text::kWithout);
      }
    }
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return handed_ || stopping_; });
      if (!handed_) return;
      const std::span<Met> batch = batch_;
      lock.unlock();
      parse(batch);
      lock.lock();
      handed_ = false;
      wake_.notify_all();
    }
  }

  short version_;
  char this_cpu_[kVzNameMax + 1] = "";
  std::mutex mutex_;
  std::condition_variable wake_;
  std::span<Met> batch_;  // handed over
  bool handed_ = false;   // and not yet parsed
  bool stopping_ = false;
  std::thread thread_;
};

// A batch is handed over when it holds this much text or this many masters:
// large enough that the hand-over costs nothing, small enough to keep the
// memory of two batches small.
constexpr std::size_t kBatchText = 1 << 20;
constexpr std::size_t kBatchMasters = 2048;

// The nightly selection's first pass: every master of the schedules file in
// file order, each decided on the production date from its text in memory.
// Nothing is issued: whatever would give a message (an error in the text, a
// missing calendar, a database failure) is decided again in key order. 0, or
// the database code of a failed walk.
int decide_in_file_order(vezerira_env* env, std::size_t width, Pass* pass) {
  Ahead ahead;
  runcycle_observe(&ahead);
  char cpu[kVzNameMax + 1];
  char sched[kVzNameMax + 1];
  auto decide = [&](Met& m) {
    Decided& d = m.d;
    d.calls_at = static_cast<std::uint32_t>(pass->calls.size());
    if (m.parse) {
      const char* key = pass->keys.data() + d.key_at * 2 * width;
      pac_to_str(cpu, sizeof cpu, key, width);
      pac_to_str(sched, sizeof sched, key + width, width);
      Recording feed(&pass->calls);
      ahead.missing = false;
      const runcycle_verdict verdict =
          runs_on(m.rules, user_requested_schedule(env, cpu, sched), &feed);
      if (verdict == runcycle_verdict::kError || verdict == runcycle_verdict::kFailed ||
          verdict == runcycle_verdict::kStopped || ahead.missing) {
        d.how = Decided::kAgain;
        pass->calls.resize(d.calls_at);
      } else if (feed.scheduled) {
        kept_texts_add(cpu, sched, m.text, m.has_lines);
      }
    }
    d.calls_len = static_cast<std::uint32_t>(pass->calls.size() - d.calls_at);
    pass->decided.push_back(d);
  };
  // Two batches, one filled here while the other parses; a batch keeps its
  // masters from one use to the next, so that each text and parse product
  // is released by the thread that made it (a free of another thread's
  // memory costs the allocator a lock).
  struct Batch {
    std::vector<Met> met;
    std::size_t count = 0;  // in use
    std::span<Met> used() { return {met.data(), count}; }
  };
  Batch batches[2];
  Batch* filling = &batches[0];
  Batch* parsing = nullptr;
  std::size_t text_bytes = 0;
  int rc;
  {
    ParsingThread thread(env->db_version, this_cpu);
    // The batch just filled goes to the parsing thread as soon as it has
    // parsed the one before, which is then decided here while the next
    // parses: the two threads work at once except while this one waits.
    auto hand_over = [&]() {
      Batch* parsed = parsing;
      if (parsed != nullptr) thread.finish();
      thread.start(filling->used());
      parsing = filling;
      if (parsed != nullptr) {
        for (Met& m : parsed->used()) decide(m);
        parsed->count = 0;
      }
      filling = filling == &batches[0] ? &batches[1] : &batches[0];
      text_bytes = 0;
    };
    auto decide_last = [&]() {
      if (parsing == nullptr) return;
      thread.finish();
      for (Met& m : parsing->used()) decide(m);
      parsing->count = 0;
      parsing = nullptr;
    };
    rc = m_scan_schedules(dbcom, [&](const m_scanned_sched& s) -> int {
      if (filling->count == filling->met.size()) filling->met.emplace_back();
      Met& m = filling->met[filling->count++];
      m.d = Decided{};
      m.d.pos = s.pos;
      m.d.key_at = static_cast<std::uint32_t>(pass->keys.size() / (2 * width));
      pass->keys.append(s.key, 2 * width);
      m.parse = false;
      m.has_lines = s.has_lines;
      m.text.clear();
      if (s.marked) {
        m.d.how = Decided::kByIndex;
      } else if (!s.text_whole) {
        m.d.how = Decided::kAgain;
      } else {
        m.parse = true;
        if (s.text_buffer != nullptr) {
          m.text = std::move(*s.text_buffer);
        } else {
          m.text.assign(s.text);
        }
        text_bytes += m.text.size();
      }
      if (text_bytes >= kBatchText || filling->count >= kBatchMasters) hand_over();
      return 0;
    });
    if (rc == 0) {
      hand_over();
      decide_last();
    } else {
      thread.finish();
    }
  }
  runcycle_observe(nullptr);
  std::sort(pass->decided.begin(), pass->decided.end(),
            [](const Decided& a, const Decided& b) { return a.pos < b.pos; });
  return rc;
}

Decided* decided_at(Pass* pass, long pos) {
  auto it = std::lower_bound(pass->decided.begin(), pass->decided.end(), pos,
                             [](const Decided& d, long p) { return d.pos < p; });
  return it != pass->decided.end() && it->pos == pos ? &*it : nullptr;
}

// Parser traces and listings come out as the schedules are parsed, so with
// them asked for every schedule is parsed in key order only.
bool parser_traces() {
  const char* value = std::getenv("SCHDEBUG");
  return value != nullptr && (std::strtol(value, nullptr, 10) & 7) != 0;
}

run_status decide_all(vezerira_env* env, std::size_t key_len, std::size_t width);

}  // namespace

run_status do_scheduler(vezerira_env* env) {
  selection_start(env);

  // Each lock call looks for its file's undo journal once it holds the lock:
  // a command that changes schedules or calendars holds that lock for as long
  // as its journal exists, so a journal seen then was left by one that died,
  // and the file may be half changed until a rebuild undoes it.
  int lock_rc = m_lock_schedules(dbcom);
  if (lock_rc == M_PENDING) return db_failure(dbcom, msg::vortala::kProdskedNotBuilt);
  if (lock_rc != 0) return db_failure(dbcom, msg::vortala::kSchedulesLockFailed);
  lock_rc = m_lock_calendars(dbcom);
  if (lock_rc == M_PENDING) return db_failure(dbcom, msg::vortala::kProdskedNotBuilt);
  if (lock_rc != 0) return db_failure(dbcom, msg::vortala::kCalendarsLockFailed);
  runcycle_start_run(env);
  // The calendars holding the production date come from the same state of
  // the database as the schedules: read before the locks, a calendar loaded
  // meanwhile would give a file that no single state of the database gives.
  if (env->sched_date != 0) {
    if (run_status s = load_calendars(env); !s.goes_on()) return s;
  }

  const std::size_t width = static_cast<std::size_t>(m_name_width(env->db_version));
  const std::size_t key_len = 2 * width;
  if (run_status s = decide_all(env, key_len, width); !s.goes_on()) return s;
  if (run_status s = write_prodsked(env); !s.goes_on()) return s;
  m_unlock_schedules(dbcom);
  m_unlock_calendars(dbcom);
  return {};
}

namespace {

// Every schedule decided and handed to the resolver in key order; what the
// passes held is given back before the writer starts.
run_status decide_all(vezerira_env* env, std::size_t key_len, std::size_t width) {
  // Two passes over the schedules, each a few large reads: the file in its
  // own order, deciding each schedule, then the index in key order, in which
  // the resolver receives them and every message is issued. Whatever the
  // passes cannot vouch for is read the old way, master by master through
  // the index, where it was always met.
  Pass pass;
  if (parser_traces() || decide_in_file_order(env, width, &pass) != 0) {
    return walk_by_index(env, nullptr, width);
  }
  // The index's positions in key order; the keys only of those that do not
  // lead to a master the pass met (damage, or an index newer than its file):
  // the walk by index takes over there.
  std::vector<long> index_pos;
  std::vector<std::pair<std::size_t, std::string>> unmatched;
  const int rc = m_index_schedules(dbcom, [&](const char* key, int len, long pos) {
    if (static_cast<std::size_t>(len) != key_len) return -1;
    Decided* d = decided_at(&pass, pos);
    if (d != nullptr && pass.keys.compare(d->key_at * key_len, key_len, key, key_len) == 0) {
      d->indexed = true;
    } else {
      unmatched.emplace_back(index_pos.size(), std::string(key, key_len));
    }
    index_pos.push_back(pos);
    return 0;
  });
  if (rc != 0) return walk_by_index(env, nullptr, width);
  // A master the index does not lead to is a schedule the walk would leave
  // out without a word: an index older than its data file.
  for (const Decided& d : pass.decided) {
    if (d.indexed) continue;
    char cpu[kVzNameMax + 1];
    char sched[kVzNameMax + 1];
    pac_to_str(cpu, sizeof cpu, pass.keys.data() + d.key_at * key_len, width);
    pac_to_str(sched, sizeof sched, pass.keys.data() + d.key_at * key_len + width, width);
    char file[M_PATH_SIZE];
    char short_name[M_SHORTNAME_SIZE];
    get_db_filename(M_IDX_MASTSKED, file, short_name);
    return run_status::fails(
        msg::failure(MSG_STDERR, msg::vortala::kScheduleNotIndexed, cpu, sched, file));
  }
  char cpu[kVzNameMax + 1];
  char sched[kVzNameMax + 1];
  sch_rules rules;
  std::size_t next_unmatched = 0;
  for (std::size_t i = 0; i < index_pos.size(); ++i) {
    if (next_unmatched < unmatched.size() && unmatched[next_unmatched].first == i) {
      return walk_by_index(env, unmatched[next_unmatched].second.data(), width);
    }
    const Decided* d = decided_at(&pass, index_pos[i]);
    const char* key = pass.keys.data() + d->key_at * key_len;
    if (d->how == Decided::kByIndex) return walk_by_index(env, key, width);
    pac_to_str(cpu, sizeof cpu, key, width);
    pac_to_str(sched, sizeof sched, key + width, width);
    run_status s = d->how == Decided::kDone
                       ? replay(std::string_view(pass.calls).substr(d->calls_at, d->calls_len),
                                cpu, sched)
                       : decide_stored(env, cpu, sched, &rules);
    if (!s.goes_on()) return s;
  }
  return {};
}

}  // namespace

// ---- What a selected schedule hands the resolver ----

run_status resolve_schedule(const char* cpu, const char* sched) {
  return resolver_result(m_add_sched_dep(cpu, sched, 0, -1, nullptr, nullptr));
}

run_status resolve_entry(const char* cpu, const char* sched, const sch_entry& e) {
  switch (e.kind) {
    case sch_entry_kind::kAt: {
      auto minutes = [](int hhmm) { return (hhmm / 100) * 60 + hhmm % 100; };
      std::int32_t within_day = (minutes(e.at_time) - minutes(sked_timeday) + 1440) % 1440;
      // The key is a 16-bit value, so only its low bits survive; a day offset far
      // beyond a week wraps them like 32-bit arithmetic does, and unsigned
      // arithmetic keeps a huge offset from overflowing on the way.
      std::uint32_t key = static_cast<std::uint32_t>(within_day) +
                          static_cast<std::uint32_t>(e.at_offset) * 2400u;
      return resolver_result(m_add_sched_dep(
          cpu, sched, static_cast<short>(static_cast<std::uint16_t>(key)), -1, nullptr, nullptr));
    }
    case sch_entry_kind::kPriority:
      return resolver_result(
          m_add_sched_dep(cpu, sched, 0, static_cast<short>(e.priority), nullptr, nullptr));
    case sch_entry_kind::kFollows:
      return resolver_result(m_add_sched_dep(cpu, sched, 0, -1, e.follow_cpu, e.follow_sched));
  }
  return {};
}
