// Shared pieces of vezerira-admin: the installation it works on, the database
// handle it opens, and how it reports refusals.
#ifndef VZ_TOOLS_ADMIN_H
#define VZ_TOOLS_ADMIN_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/libs/db/db.h"

namespace admin {

// Command-line words after the subcommand, with --home already taken out.
using Args = std::vector<std::string>;

// Every subcommand returns the process exit status: 0 done, 1 refused.
int cmd_init(const Args& args);
int cmd_load_schedules(const Args& args);
int cmd_load_calendars(const Args& args);
int cmd_extend_calendars(const Args& args);
int cmd_dump_schedules(const Args& args);
int cmd_dump_calendars(const Args& args);
int cmd_delete_schedule(const Args& args);
int cmd_delete_calendar(const Args& args);
int cmd_check(const Args& args);
int cmd_rebuild(const Args& args);
int cmd_compile_catalog(const Args& args);
int cmd_compile_security(const Args& args);
int cmd_timer(const Args& args);

// Whether load-calendars kept rules for the calendar (kovrin/calrules/), which
// extend-calendars expands again; and their removal with the calendar.
bool calendar_has_rules(const std::string& name);
void drop_calendar_rules(const std::string& name);

// Makes dir the installation's home directory for every later file name.
// Returns false when dir cannot be made absolute.
bool set_home(const std::string& dir);
// The home directory in use.
std::string home();

// The directory holding this program (bin/ of the tree it runs from).
std::string own_bin_dir();

// Replaces path by text, mode 0644, through replace_file: a reader sees the
// old file or the new one, never half of one. False (reported) on any
// failure; path then is as it was, unless only the sync of its directory
// failed.
bool write_file_replacing(const std::string& path, const std::string& text);

// A refusal on standard error: "vezerira-admin: " and the text.
void fail(const std::string& text);

// "1 schedule", "2 schedules": a count with its noun in the right number.
std::string count_of(int n, const char* noun);

// A refusal naming a place in an input file: "FILE:LINE: text".
void fail_at(const std::string& file, int line, const std::string& text);
// A refusal in the one plain form "vezerira-admin: WHAT: WHY": what names the
// object (a file, a schedule, an option) or, when there is none, the command;
// why is the reason, which may be a lower layer's text.
void fail(const std::string& what, const std::string& why);
// The command being run ("load-schedules"), set once by main: the WHAT of
// the refusals that have no object of their own, the database layer's texts
// among them.
void set_current_command(const std::string& name);
const std::string& current_command();
// "cannot use DIR as the installation directory: ..." for a set_home that
// refused dir.
void fail_home(const std::string& dir);

// Opens the database for the tool: never waits for a lock held elsewhere.
// Null (and the reason reported) when the handle cannot be made.
m_dbhandle* open_db();
// Reports the handle's current error text, the command as its WHAT
// ("vezerira-admin: COMMAND: TEXT"), or the object it concerns after the
// command ("vezerira-admin: COMMAND: OBJECT: TEXT"); returns 1 (the refusal
// status).
int db_fail(m_dbhandle* h);
int db_fail(m_dbhandle* h, const std::string& object);

// The database version the installation was created with (from "mastsked");
// -1 with the reason reported when it cannot be read.
int db_version();

// Upper-cases and checks a workstation, schedule or calendar name by the
// schedule language's rule (sch_valid_name): a name that texts can name, of at
// most width bytes. Returns an empty text when valid, else the reason.
std::string check_name(std::string* name, int width);

// The undo journal of a command that changes schedules or calendars (its name
// comes from the database layer, m_journal_path; the layer writes, commits
// and undoes it).
std::string journal_path(int file_number);
// Commits the change (m_commit_change): false (reported) only when the journal
// is still there; a removal that could not be forced to disk is made all the
// same, and only warned of.
bool commit_change(m_dbhandle* h, int file_number);
// Undoes an interrupted change from its journal (m_undo_change); *entries
// receives how many keys were put back. False (reported) when the journal
// cannot be used or a key cannot be put back: the journal is then left in
// place.
bool undo_change(m_dbhandle* h, int file_number, int* entries);

// The changing half of load-schedules, load-calendars, delete-schedule and
// delete-calendar: under the file's lock (the schedules or the calendars
// lock, which is refused while an earlier command's journal waits for a
// rebuild), journal the state before, make every change in order, then drop
// the journal. When a change fails part-way the journal stays, and the rebuild
// that the readers then ask for puts back the state before: the command
// changes all or nothing. Closes the handle and returns the exit status.
constexpr int kChangeRefused = -1;
struct ChangePlan {
  int file_number;                               // M_FILE_MASTSKED or M_FILE_CALENDARS
  const char* noun;                              // "schedule" or "calendar"
  const char* done;                              // "stored", or null to say nothing
  std::size_t count;                             // changes to make
  std::function<int()> save;                     // journals the keys touched: a database
                                                 // code (m_begin_change_schedules or
                                                 // m_begin_change_calendars)
  std::function<int(std::size_t)> change;        // makes change i: a database code, or
                                                 // kChangeRefused, reported by it
  std::function<std::string(std::size_t)> where; // "FILE:LINE" or the name of change i
  // May be empty: run once the changes count, still under the lock, for what
  // goes with them outside the database (false: reported, status 1).
  std::function<bool()> settled = {};
};
int change_journaled(m_dbhandle* h, const ChangePlan& plan);

// The whole content of a file; false when it cannot be read. Never for a
// database file: opening and closing a second descriptor of a file drops the
// locks this process holds on it (m_read_raw reads through the handle's).
bool read_file(const std::string& path, std::string* out);
// The loaders' input files, each readable again from its start: "-" stands
// for standard input, and what is not a regular file (standard input, a pipe,
// /dev/stdin, a named pipe) is read once, when taken, into a private
// temporary file under $TMPDIR (or /tmp) that no other name reaches and that
// is gone when the object is.
class Inputs {
 public:
  Inputs() = default;
  ~Inputs();
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
  // Takes the command's files; false (reported) when one cannot be read.
  bool take(const Args& files);
  std::size_t size() const { return paths_.size(); }
  // The name to open file i by, and the name to show for it in messages.
  const std::string& path(std::size_t i) const { return paths_[i]; }
  const std::string& name(std::size_t i) const { return names_[i]; }

 private:
  std::vector<std::string> paths_, names_;
  std::vector<int> held_;             // descriptors of the temporary files
  std::vector<std::string> remove_;   // temporary files still under a name
};
// The loaders' input: reads every file and hands its shown name and text to
// take, going on after a refusal so that one run reports every bad file.
// False when a file could not be read or take refused one.
bool read_inputs(const Inputs& files,
                 const std::function<bool(const std::string& file, const std::string& text)>& take);
// Splits a text into lines without their line ends (a final "\r" is dropped too).
std::vector<std::string> split_lines(const std::string& text);

}  // namespace admin

#endif
