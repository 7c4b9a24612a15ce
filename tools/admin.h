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
int cmd_dump_schedules(const Args& args);
int cmd_dump_calendars(const Args& args);
int cmd_delete_schedule(const Args& args);
int cmd_delete_calendar(const Args& args);
int cmd_check(const Args& args);
int cmd_rebuild(const Args& args);
int cmd_compile_catalog(const Args& args);
int cmd_compile_security(const Args& args);

// Makes dir the installation's home directory for every later file name.
// Returns false when dir cannot be made absolute.
bool set_home(const std::string& dir);
// The home directory in use.
std::string home();

// The directory holding this program (bin/ of the tree it runs from).
std::string own_bin_dir();

// A refusal on standard error: "vezerira-admin: " and the text.
void fail(const std::string& text);

// "1 schedule", "2 schedules": a count with its noun in the right number.
std::string count_of(int n, const char* noun);

// A refusal naming a place in an input file: "FILE:LINE: text".
void fail_at(const std::string& file, int line, const std::string& text);

// Opens the database for the tool: never waits for a lock held elsewhere.
// Null (and the reason reported) when the handle cannot be made.
m_dbhandle* open_db();
// Reports the handle's current error text; returns 1 (the refusal status).
int db_fail(m_dbhandle* h);

// The database version the installation was created with (from "mastsked");
// -1 with the reason reported when it cannot be read.
int db_version();

// Upper-cases and checks a workstation, schedule or calendar name: a letter
// first, then letters, digits, '-' and '_', at most width characters. Returns
// an empty text when valid, else the reason.
std::string check_name(std::string* name, int width);

// A schedule's stored text as it was loaded: the 127-character continuation
// pieces joined again. Returns the database code (0, or 7 for no such schedule).
int read_schedule_text(m_dbhandle* h, const std::string& cpu, const std::string& name,
                       std::vector<std::string>* lines);

// The undo journal of a load, beside the data file ("mastsked.undo",
// "calendars.undo"): the stored versions of what the load is about to
// replace, written whole before the first change and removed after the last.
// A rebuild puts back every saved entry that an interrupted load left missing.
std::string journal_path(int file_number);
bool journal_exists(int file_number);
// Saves the stored versions of these schedules (workstation, name) or calendars;
// false (reported) when the journal cannot be written.
bool save_schedules(m_dbhandle* h, const std::vector<std::pair<std::string, std::string>>& keys);
bool save_calendars(m_dbhandle* h, const std::vector<std::string>& names);
bool drop_journal(int file_number);
// Stores every journal entry whose schedule or calendar is missing, then
// removes the journal. *restored receives how many; false (reported) when the
// journal cannot be read or an entry cannot be stored.
bool restore_journal(m_dbhandle* h, int file_number, int* restored);
// The number of entries of a journal, -1 when it is unreadable.
int journal_entries(int file_number);

// The storing half of a load, shared by load-schedules and load-calendars:
// under the file's lock (the schedules or the calendars lock), refuse while an
// earlier interrupted load's journal waits for a rebuild, save what the load
// replaces, store every entry in order, then drop the journal. Closes the
// handle and returns the exit status.
struct LoadPlan {
  int file_number;                               // M_FILE_MASTSKED or M_FILE_CALENDARS
  const char* noun;                              // "schedule" or "calendar"
  std::size_t count;                             // entries to store
  std::function<bool()> save;                    // journal the entries replaced
  std::function<int(std::size_t)> store;         // stores entry i: a database code
  std::function<std::string(std::size_t)> where; // "FILE:LINE" of entry i
};
int store_journaled(m_dbhandle* h, const LoadPlan& plan);

// The whole content of a file; false when it cannot be read.
bool read_file(const std::string& path, std::string* out);
// The loaders' input: reads every file and hands its name and text to take,
// going on after a refusal so that one run reports every bad file. False when
// a file could not be read or take refused one.
bool read_inputs(const Args& files,
                 const std::function<bool(const std::string& file, const std::string& text)>& take);
// Splits a text into lines without their line ends (a final "\r" is dropped too).
std::vector<std::string> split_lines(const std::string& text);

}  // namespace admin

#endif
