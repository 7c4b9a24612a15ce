// The daily selection program: the run environment gathered from the command
// line and the terminal (env.cpp, term.cpp), the selection loop over the master
// schedules (selection.cpp), the run-cycle rules that decide on each schedule's
// parsed rules (runcycle.cpp), the dependency resolver that orders the selected schedules
// (resolver.cpp), and the writer of the production schedule file (writer.cpp,
// prodsked.cpp).
#ifndef VZ_VEZERIRA_VEZERIRA_H
#define VZ_VEZERIRA_VEZERIRA_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/libs/db/db.h"
#include "src/libs/schedlang/schedlang.h"
#include "src/vezerira/version.h"
#include "msgnames/vortala.h"
#include "utils/src/libs/msg/msg.h"

// Field sizes of the run environment (characters; the buffers hold one more).
constexpr int kProdskedNameMax = 4094;
constexpr int kSchedsArgMax = 4094;
constexpr int kDateArgMax = 31;
constexpr int kVzNameMax = kCpuNameMax;  // workstation and schedule names
constexpr int kCalNameMax = 8;    // calendar and day-set names

// A schedule the operator asked for explicitly, whatever its run cycles.
struct user_sched_node {
  char cpu[kVzNameMax + 1];    // upper case
  char sched[kVzNameMax + 1];  // upper case
  user_sched_node* next;
};

// A calendar or day set that contains the production date.
struct cal_name_node {
  char name[12];
  cal_name_node* next;
};

// The run environment record: one per run, allocated by main, filled by
// get_vezerira_env and read by the selection and the writer.
struct vezerira_env {
  m_dbhandle* dbcom;                        // first field: the security layer reads it
  FILE* prodsked_fp;                        // may be stdout
  char prodsked_name[kProdskedNameMax + 1];
  char this_cpu_name[kVzNameMax + 1];
  user_sched_node* first_user_sched;        // newest first
  cal_name_node* first_cal;                 // newest first
  std::int32_t sched_date;                  // date epoch; 0 no production date
  char autodate;
  char autoday;  // -autoday: the production day in progress, counted from start
  char prompted;
  char scheds_arg[kSchedsArgMax + 1];
  char date_arg[kDateArgMax + 1];
  short db_version;
};

// Releases both lists of the record (not the record itself).
void free_vezerira_env_lists(vezerira_env* env);

// ---- How a run ends early ----
// No code of the program but main ends the process. A step that cannot go on
// returns a run_status up through its callers; main issues its fatal message
// (made where the failure was found, msg::Failure) and exits with its status.
// The libraries below return codes with their text in the handle, which the
// step turns into its message (db_failure). A default run_status goes on.
class run_status {
 public:
  run_status() = default;
  // Status 1 after the fatal message.
  static run_status fails(msg::Failure message) {
    run_status s;
    s.ends_ = true;
    s.exit_ = 1;
    s.message_ = std::move(message);
    return s;
  }
  // Ends with status, whatever it had to say issued already: 0 nothing left
  // to do, 1 a refused command line, 2 a syntax error in stored text.
  static run_status ends(int status) {
    run_status s;
    s.ends_ = true;
    s.exit_ = status;
    return s;
  }
  bool goes_on() const { return !ends_; }
  int exit_status() const { return exit_; }
  const msg::Failure& message() const { return message_; }

 private:
  bool ends_ = false;
  int exit_ = 0;
  msg::Failure message_;
};

// The fatal message whose one argument is the database's error text.
template <int Set, int Number>
run_status db_failure(m_dbhandle* db, msg::Named<Set, Number, 1> id) {
  char text[M_MSG_SIZE] = "";
  unsigned short len = 0;
  m_access_err_msg(db, text, &len);
  return run_status::fails(msg::failure(MSG_STDERR, id, text));
}

// ---- Command line, prompts, run environment ----

// Goes on with the selection, or ends: with 0 when there is nothing to do,
// with 1 when the command line or its -date value was refused (2207/4 has been
// issued), so that the run fails rather than passing for a night without
// schedules, or with a fatal message.
run_status get_vezerira_env(vezerira_env* env, int argc, char** argv);
// A request for the usage alone: -h or --help anywhere on the command line.
bool is_help_request(int argc, char** argv);
// The usage on standard output: the text of 2207/4 without its first line,
// which says that the command line was refused.
void print_usage();
// 1 valid command line, 0 invalid; issues no message.
int parse_args(int argc, char** argv, vezerira_env* env);
// Both end the run with status 1 when the terminal (or the -scheds file)
// cannot be opened, after the message saying so.
run_status prompt_user_for_date(vezerira_env* env, short date_format);
run_status prompt_user_for_scheds(vezerira_env* env);
// Ends the run (fatal 2207/34, naming the file) when a database file that the
// selection reads does not exist: the program never makes one.
run_status require_database_files();
// Creates or truncates the production schedule file (fatal 2207/8 when it
// cannot be opened, 2207/35 when no new file can be made beside it); a
// regular file is replaced only when the writer completes.
run_status open_prodsked(vezerira_env* env);
// Appends to the production schedule stream; a failure is remembered and
// reported by close_prodsked.
void prodsked_write(vezerira_env* env, const char* text, std::size_t len);
// Flushes and closes the stream and puts the new file in place; a write error
// at any point ends the run with the fatal 2207/8 and the error number.
run_status close_prodsked(vezerira_env* env);
// Lists the database calendars that hold the production date, then the day
// sets (add_days_to_cal_list); called by the selection under its locks.
run_status load_calendars(vezerira_env* env);
void check_sched_debug();

// ---- Terminal lines ----

// Opens the terminal: input_name null or empty reads standard input, otherwise
// the named file; prompts go to out; lines hold at most max_len characters.
// Returns 0, or -1 after a message when the file cannot be opened.
int c_open_term(const char* input_name, FILE* out, int max_len);
// Shows prompt, reads one line into buffer (size bytes) without its newline and
// trailing blanks; returns its length. 0 for an empty line, at end of input and
// on an interrupted read. A longer line than allowed is refused and asked again.
int c_getio(const char* prompt, char* buffer, int size);
void c_close_term();

// ---- Selection loop ----

run_status do_scheduler(vezerira_env* env);
// The run's handle, workstation and start of day from env, for do_scheduler
// and for the walks of forecast and explain.
void selection_start(vezerira_env* env);
// Hands the resolver what a selected schedule gives it, under the names of its
// database key: the schedule itself, its start time, priority or predecessor.
// A resolver failure ends the run (resolver_result).
run_status resolve_schedule(const char* cpu, const char* sched);
run_status resolve_entry(const char* cpu, const char* sched, const sch_entry& entry);
// Reports the error the evaluation of rules reached, with the selection's
// messages, and ends the run with status 2 (a read failure of the stored
// text: status 1, with 2207's message and read_error, the database's text).
run_status report_rules_error(const sch_rules& rules, const char* read_error);
// Upper-cases the ASCII letters of a string in place.
void upshift(char* s);

// ---- Run cycles (runcycle.cpp) ----
// The rules test the element under evaluation, or a name, against the date
// under test: the production date, or a neighbouring day while a free-day rule
// or an offset looks at the days around it. The words that name days are one
// table there, read both for the production date's list and for other dates.

// Starts the run's evaluation on the production date of env (its handle, its
// list of what holds on that date) and empties the run's caches.
void runcycle_start_run(vezerira_env* env);
// Moves the run's evaluation to the date of env (a forecast visits many dates
// in one run): keeps the answers the run has cached, which stay true while the
// database is locked. runcycle_start_run must have been called once.
void runcycle_next_date(vezerira_env* env);
// Puts a name at the head of the production date's list; false when no memory
// is left.
bool add_to_cal_list(vezerira_env* env, const char* name);
// Adds the day sets and the day name that hold on the production date; a
// database error reading HOLIDAYS stops it (runcycle_failed: 2207/11), and so
// does a lack of memory (2207/2). Needs runcycle_start_run.
void add_days_to_cal_list(vezerira_env* env);

// What the evaluation of a schedule found on the date under test.
enum class runcycle_verdict {
  kNotOn,        // no ON clause matched
  kExcluded,     // an EXCEPT clause excluded the date
  kSelected,     // selected: handed to the resolver
  kNoStatement,  // the text held no schedule statement
  kError,        // the evaluation reached the parse's error (the caller reports it)
  kFailed,       // a database failure stopped it (runcycle_failed)
  kStopped,      // the feed stopped it (its own failure, kept by the feed)
};
// A database failure that stopped the rules: the message that reports it,
// whose one argument is the database's text.
struct runcycle_failure {
  msg::Id id{0, 0};
  char text[M_MSG_SIZE] = "";
};
// The failure that stopped the last runs_on, runcycle_next_date or
// add_days_to_cal_list; null when none did.
const runcycle_failure* runcycle_failed();
// Receives what a selected schedule hands the dependency resolver, in the
// order the text gives it. A feed that failed says so by stopped(): the rules
// stop there, as the run stopped when the resolver ended it.
struct runcycle_feed {
  virtual ~runcycle_feed() = default;
  virtual void schedule() = 0;
  virtual void entry(const sch_entry& entry) = 0;
  virtual bool stopped() const { return false; }
};
// Decides for one schedule on the date under test (runcycle_start_run or
// runcycle_next_date): walks the steps of its rules as the selection meets
// them, evaluating each clause at its step, and stops where the selection
// stops. requested (1): the schedule matches whatever its ON clauses and is
// never excluded, and goes to the resolver first. feed may be null.
runcycle_verdict runs_on(const sch_rules& rules, int requested, runcycle_feed* feed);
// 1 when the day set or calendar holds on the date under test.
int cal_found(const char* name);
// 1 when the date under test is offset units of offset_type away from a date
// of the calendar.
int found_offset_cal(const char* calendar, const char* offset_type, int offset);
// 1 (after message 2207/30, with name emptied) when the calendar does not exist.
int check_exist_calendar(char* name);
// Whether deciding on these rules consults the schedule's free days (its
// FREEDAYS calendar, or HOLIDAYS): a clause with a free-day rule, or a day
// word or an offset unit that is a word whose test follows the free days.
bool runcycle_uses_free_days(const sch_rules& rules);

// Calendars in memory in front of the database's (a what-if): while set,
// every question the rules ask about a calendar of this name (does it exist,
// does it hold a date, its dates) is answered from here, so it replaces the
// stored calendar of that name or is one more. The dates are in the order the
// database gives them (m_cal_dates_as_stored). The selection sets none.
struct runcycle_calendars {
  std::map<std::string, std::vector<std::int32_t>, std::less<>> dates;
};
// Sets the calendars (null: the database's alone) and forgets the answers
// the run has kept.
void runcycle_overlay(const runcycle_calendars* calendars);
// Makes the production date's list that the database's calendars gave
// (load_calendars) hold the overlay's calendars instead of the stored ones of
// the same names; without an overlay nothing changes.
run_status runcycle_overlay_list(vezerira_env* env);
int user_requested_schedule(vezerira_env* env, const char* cpu, const char* sched);

// ---- Observing the run-cycle rules ----
// What the rules decide never depends on an observer; with none (the
// selection) each point costs one test of a null pointer.

// One item of an ON or EXCEPT clause (a REQUEST item is a calendar item with
// no calendar).
struct runcycle_item {
  sch_item_kind kind;
  std::int32_t date;
  const char* day;
  const char* calendar;     // empty when the calendar does not exist
  const char* offset_type;
  int offset;
  int request;
};
// Where a free-day test found its answer.
enum class runcycle_free_source {
  kWeekend,           // Saturday or Sunday, no FREEDAYS calendar
  kHolidays,          // the calendar HOLIDAYS
  kFreedaysWeekend,   // a weekend day the FREEDAYS options leave free (or not)
  kFreedaysCalendar,  // the schedule's FREEDAYS calendar
};
struct runcycle_observer {
  virtual ~runcycle_observer() = default;
  // A clause is evaluated with its free-day rule.
  virtual void clause(bool except, sch_fd_rule fd_rule) = 0;
  // An item was tested on date (the production date, or one a free-day rule
  // moved to); held: the clause matched with it.
  virtual void item(bool except, const runcycle_item& item, std::int32_t date, bool held) = 0;
  // A database calendar was asked whether it holds date.
  virtual void calendar(const char* name, std::int32_t date, bool in) = 0;
  // A free-day test on date: calendar and weekend (sch_free_weekend) are the
  // schedule's FREEDAYS calendar and options, empty calendar without one.
  virtual void free_day(std::int32_t date, bool free, runcycle_free_source source,
                        const char* calendar, int weekend) = 0;
  // A free-day rule went on to date, a free day, and tests the items there.
  virtual void moved(std::int32_t date) = 0;
  // An offset item: matched, and then the calendar date it counted from.
  virtual void offset(const char* calendar, const char* unit, int offset, bool matched,
                      std::int32_t start) = 0;
  // The clause's outcome.
  virtual void clause_result(bool except, bool matched) = 0;
  // A calendar named by the schedule does not exist. True: the observer
  // reports it, and message 2207/30 is not issued.
  virtual bool missing_calendar(const char* name) = 0;
};
// Watches nothing and keeps back message 2207/30 of every missing calendar:
// for an evaluation whose messages come elsewhere or not at all.
struct runcycle_silent : runcycle_observer {
  void clause(bool, sch_fd_rule) override {}
  void item(bool, const runcycle_item&, std::int32_t, bool) override {}
  void calendar(const char*, std::int32_t, bool) override {}
  void free_day(std::int32_t, bool, runcycle_free_source, const char*, int) override {}
  void moved(std::int32_t) override {}
  void offset(const char*, const char*, int, bool, std::int32_t) override {}
  void clause_result(bool, bool) override {}
  bool missing_calendar(const char*) override { return true; }
};
// Null stops observing.
void runcycle_observe(runcycle_observer* observer);

// ---- Dependency resolver ----

// Called for each predecessor that is not among the selected schedules.
using sched_dep_callback = void (*)(const char* cpu, const char* sched, const char* follow_cpu,
                                    const char* follow_sched);
// 0 done, 1 no memory, 2 reading back has begun, 3 only one predecessor name
// given. A time key of 0 and a negative priority change nothing; null or empty
// predecessor names add no predecessor.
int m_add_sched_dep(const char* cpu, const char* sched, short time_key, short priority,
                    const char* follow_cpu, const char* follow_sched);
// The next selected schedule in output order (cpu and sched: 17 bytes each) and
// its follows level (0 on or behind a cycle; a level beyond 32767 reads as
// 32767, the order still follows the true depth): 0, or 4 when none is left
// (the module is then empty again).
int m_get_sched_dep(char* cpu, char* sched, short* level, sched_dep_callback callback);
void m_cleanup_sched_dep();
// The time key (after resolution: the greatest along its chains of selected
// predecessors) and the priority of the entry m_get_sched_dep handed out
// last; 4 when it has handed out none since the resolution began.
int m_last_sched_dep_keys(short* time_key, short* priority);
// The end of the run a failed resolver call gives: 1 no memory (2207/2), 2
// reading back has begun (2207/16), 3 a half-named predecessor (2207/17); any
// other result goes on.
run_status resolver_result(int rc);

// ---- The selection over many dates (forecast.cpp) ----
// Each schedule is parsed once (fc_record) and decided for each date by
// runs_on, as the selection decides: fc_start_date, then fc_replay for every
// schedule, then fc_read_selection. Call runcycle_start_run and
// selection_start once first, under the locks.

// A schedule of the database: the names of its key and its parsed rules.
struct fc_schedule {
  char cpu[kVzNameMax + 1] = "";
  char sched[kVzNameMax + 1] = "";
  sch_rules rules;
};
struct fc_row {
  char cpu[kVzNameMax + 1];
  char sched[kVzNameMax + 1];
  int level;
  int time_key;
  int priority;
};
// Parses every schedule of the database in the selection's walk order. 0, or
// a database code.
int fc_record(m_dbhandle* db, short db_version, const char* this_cpu,
              std::vector<fc_schedule>* out);
// Parses text (logical lines joined by "\n", as the database gives a stored
// text) into s, whose names are set.
void fc_parse(fc_schedule* s, std::string_view text, short db_version, const char* this_cpu);
// Puts s into scheds (in the walk order of fc_record) where a load of it would
// put it: in the place of the schedule of the same key, or added.
void fc_put(std::vector<fc_schedule>* scheds, short db_version, fc_schedule&& s);
// Makes date the production date of env: its list of what holds on it (the
// overlay's calendars in the place of the stored ones), and the run cycle's
// date under test.
run_status fc_start_date(vezerira_env* env, std::int32_t date);
// Decides the schedule on the current date as the selection would; a selected
// one is recorded with the resolver (kStopped: the resolver failed, *status
// says how).
runcycle_verdict fc_replay(const fc_schedule& s, run_status* status);
// The day's selection in the order of the production schedule file; empties
// the resolver for the next date.
std::vector<fc_row> fc_read_selection(run_status* status);

// ---- Production schedule file ----

// The texts of schedules handed to the resolver, kept as the selection read
// them for the writer (kept_texts.cpp): add each (text as the stored pieces
// give it, lines joined by "\n"; has_lines false for a schedule without
// lines), plan the writer's order ("WS#NAME" of every schedule it writes, in
// order), then write each in that order to the production schedule file.
// kept_texts_write is false for a schedule whose text was not kept (or when
// keeping failed): the writer reads it from the database. forget ends it.
void kept_texts_add(const char* cpu, const char* sched, std::string_view text, bool has_lines);
void kept_texts_plan(const std::vector<std::string>& order);
bool kept_texts_write(vezerira_env* env, const char* cpu, const char* sched);
void kept_texts_forget();

run_status write_prodsked(vezerira_env* env);
void write_cpu_start(vezerira_env* env, const char* cpu);
void write_cpu_total(vezerira_env* env, const char* cpu, int count);
void write_prod_total(int total);

#endif
