// vezerira-admin: lays out an installation and maintains its master database.
//
// Every command is one row of kCommands: its name, the function that runs it,
// its synopsis and summary for the general help, and the text that
// "vezerira-admin COMMAND --help" prints. The general help is made from the
// rows, so a command added to the table is listed and answers --help at once.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "src/libs/opts/opts.h"
#include "src/vezerira/version.h"
#include "tools/admin.h"
#include "tools/forecast.h"
#include "tools/complete.h"

namespace {

// One row of kCommands. run receives only the words after the command name, and its return value
// becomes the exit status; synopsis and summary are shared by the general help and COMMAND --help.
struct Command {
  const char* name;
  int (*run)(const admin::Args&);
  const char* synopsis;  // the arguments after the name
  const char* summary;   // one line for the general help
  const char* help;      // the details for COMMAND --help, lines ending in "\n"
  // Takes its installation directory as an argument of its own (--home DIR
  // names a place that need not hold an installation yet, or one the command
  // only reads about), so the global --home is handed to it.
  bool own_home;
};

// Rows are printed in this order by the general help and by "--complete commands". Lookup in main
// compares names exactly and keeps the last match, so with two rows of one name the later one
// runs.
constexpr Command kCommands[] = {
    {"init", admin::cmd_init, "--home DIR --cpu NAME [--version 0|1] [--dateformat N]",
     "lay out a new installation in DIR whose master is workstation NAME",
     "Creates DIR (if needed) with bin/ holding both programs, localopts\n"
     "(thiscpu = NAME, dateformat = N), kovrin/globalopts (master = NAME,\n"
     "start = 0600), an empty database under kovrin/, the message catalogs,\n"
     "the time-zone files and a security file that lets the user running init\n"
     "and root build the production schedule.\n"
     "  --version 0   8-character names (the default 1: 16 characters)\n"
     "  --dateformat  0 year/month/day, 1 month/day/year (default), 2 day/month/year,\n"
     "                3 the locale's\n"
     "Refused when DIR already holds an installation.\n",
     true},
    {"load-schedules", admin::cmd_load_schedules, "FILE...",
     "validate and store schedule statements",
     "Reads SCHEDULE ws#name ... END statements from every FILE and checks each\n"
     "in full; when all are valid they are stored in one journaled change\n"
     "(a schedule of the same workstation and name is replaced), otherwise\n"
     "nothing is stored and every refusal is reported as FILE:LINE: reason.\n"
     "A FILE of - is standard input; a stream (a pipe, a named pipe) is read\n"
     "once into a private temporary file under $TMPDIR.\n",
     false},
    {"load-calendars", admin::cmd_load_calendars, "[--until DATE] [--name NAME] FILE...",
     "store calendars (NAME \"text\" DATE... RRULE:..., or .ics files)",
     "Each calendar is a line with its name, an optional \"description\" and its\n"
     "dates (20261225 or 2026-12-25 always work, else the installation's date\n"
     "format), continued on lines that begin with a blank. Rule words give dates\n"
     "too: RRULE:FREQ=MONTHLY;BYMONTHDAY=-1 (iCalendar recurrence rules), RDATE:D,\n"
     "EXDATE:D (a date left out), EXCEPT:CAL (the dates of calendar CAL left out)\n"
     "and START:D (where the rules begin, default 1 January of this year). A file\n"
     "beginning with BEGIN:VCALENDAR is an iCalendar file of one calendar: its\n"
     "all-day events, named by --name or X-WR-CALNAME. All calendars of all\n"
     "files are stored, or none when one is refused. A FILE of - is standard input.\n"
     "  --until DATE  expand rules up to DATE (default: three years from today)\n"
     "  --name NAME   the calendar of an .ics file\n",
     false},
    {"extend-calendars", admin::cmd_extend_calendars, "[--until DATE]",
     "expand every calendar given by rules again, to a later horizon",
     "Expands again every calendar whose rules load-calendars kept (text\n"
     "calendars with rule words, .ics files with recurrences), up to DATE\n"
     "(default: three years from today), and stores them all in one journaled\n"
     "change. The forecast names this command when such a calendar runs out.\n",
     false},
    {"dump-schedules", admin::cmd_dump_schedules, "[WS#NAME]",
     "print schedules in the load format",
     "Prints the stored text of every schedule matching WS#NAME (default: all;\n"
     "NAME alone matches every workstation), as it was loaded.\n",
     false},
    {"dump-calendars", admin::cmd_dump_calendars, "[NAME] [--format text|ics]",
     "print calendars in the load format or as iCalendar",
     "Prints every calendar matching NAME (default: all) as load-calendars\n"
     "reads it, dates as yyyymmdd.\n"
     "  --format ics  one VCALENDAR per calendar, an all-day event per date\n",
     false},
    {"delete-schedule", admin::cmd_delete_schedule, "WS#NAME", "remove one schedule",
     "Removes the schedule WS#NAME (no patterns) in one journaled change.\n", false},
    {"delete-calendar", admin::cmd_delete_calendar, "NAME", "remove one calendar",
     "Removes the calendar NAME (no patterns) in one journaled change.\n", false},
    {"check", admin::cmd_check, "", "verify every database file and its index",
     "Reads every database file and its index and reports each damaged record\n"
     "or page with the file and the place; status 1 when anything is damaged.\n",
     false},
    {"rebuild", admin::cmd_rebuild, "", "rebuild every database file and its index",
     "Undoes an interrupted change from its journal, then writes every data file\n"
     "and index anew beside the old ones and renames them into place; the old\n"
     "data file stays as kovrin/NAME.old. It can be stopped at any instant and\n"
     "run again.\n",
     false},
    {"compile-catalog", admin::cmd_compile_catalog, "SRC OUT",
     "compile a message source into a catalog file",
     "Compiles the message source SRC into the catalog file OUT.\n", false},
    {"compile-security", admin::cmd_compile_security, "SRC [OUT]",
     "compile a security source (default OUT: network/Security of the installation)",
     "Compiles the security rules of the text file SRC (see vezerira-admin(1))\n"
     "into the enciphered file OUT, by default network/Security of the\n"
     "installation.\n",
     false},
    {"timer", admin::cmd_timer, "--home DIR [--user NAME] [--install | --cron]",
     "print (or install) the systemd units of the daily selection run",
     "Prints a systemd service and timer that run DIR/bin/vezerira -autoday\n"
     "in DIR as the installation's owner (or NAME) every day at the start of the\n"
     "production day (start in DIR/kovrin/globalopts, hhmm), Persistent=true so\n"
     "that a day missed while the machine was down runs at boot, for that day.\n"
     "A DIR ending in a backslash or not in UTF-8 cannot be written in a unit.\n"
     "  --install  write them to /etc/systemd/system (as root); then run\n"
     "             systemctl daemon-reload and systemctl enable --now on the timer\n"
     "  --cron     print a line for the owner's crontab instead\n",
     true},
    {"forecast", admin::cmd_forecast,
     "--from DATE --to DATE [WS#NAME] [--format text|csv|json|ics|html] [--with FILE...] [--diff]",
     "the schedules vezerira -date would select on each date of a range",
     "For each date from --from to --to (at most 3,660 days; yyyymmdd,\n"
     "yyyy-mm-dd or the installation's date format) prints the schedules the selection would pick,\n"
     "in the order of the production schedule file, with level, time key and\n"
     "priority; WS#NAME (patterns: @ and ?) keeps only the matching ones. Read-\n"
     "only: refused at once while a load holds the database. Warnings (standard\n"
     "error; top of the page in html) name calendars used that end before the\n"
     "range does, calendars that do not exist, and FOLLOWS of missing schedules.\n"
     "  --format csv   date,workstation,schedule,level,time_key,priority rows\n"
     "  --format json  an array of objects with the csv's fields\n"
     "  --format ics   an iCalendar event per run (summary WS#NAME; at the AT\n"
     "                 time in the installation's zone, else all day)\n"
     "  --format html  one self-contained page: a grid of schedules by dates\n"
     "  --with FILE... forecast as if these schedule or calendar files had been\n"
     "                 loaded (validated as a load would; nothing is stored)\n"
     "  --with-calendars FILE   take FILE for calendars whatever it holds\n"
     "  --diff         print only the runs the change adds (+) or removes (-)\n",
     false},
    {"explain", admin::cmd_explain, "WS#NAME --date DATE [--format text|json]",
     "why a schedule does or does not run on a date",
     "Tells how the run cycle of WS#NAME decides on DATE (also -date DATE):\n"
     "each ON and EXCEPT clause and item tested, the free days and where they\n"
     "come from, the dates a free-day rule moved through, the calendar date an\n"
     "offset counted from, and the verdict; when it runs, its level, time key,\n"
     "priority and which predecessors run that day. Status 1 when there is no\n"
     "such schedule.\n"
     "  --format json  the same as one object (vezerira-admin(1) has its schema)\n",
     false},
};

// Goes to standard output for --help (status 0) and to standard error when no command is given
// (status 1). The command list is built from kCommands, so it never needs editing by hand.
void print_general_help(FILE* out) {
  std::fputs(
      "usage: vezerira-admin [--home DIR] COMMAND [ARGUMENTS]\n"
      "       vezerira-admin COMMAND --help | --help | --version\n"
      "\n"
      "The installation is the one this program belongs to (its own path, else\n"
      "TARVELHOME) unless --home DIR names another.\n"
      "\n"
      "Commands:\n",
      out);
  for (const Command& c : kCommands) {
    // An empty synopsis drops the separating blank, so "check" is printed as "  check" with no
    // trailing space. "load-schedules" gives "  load-schedules FILE..." with its summary indented
    // on the next line.
    std::fprintf(out, "  %s%s%s\n        %s\n", c.name, *c.synopsis != '\0' ? " " : "", c.synopsis,
                 c.summary);
  }
  std::fputs(
      "\n"
      "Patterns may use @ for any text and ? for any character.\n"
      "Exit status: 0 done, 1 refused.\n",
      out);
}

void print_command_help(const Command& c) {
  std::printf("usage: vezerira-admin [--home DIR] %s%s%s\n\n%s\n%s", c.name,
              *c.synopsis != '\0' ? " " : "", c.synopsis, c.summary, c.help);
  std::puts("Exit status: 0 done, 1 refused.");
}

// version() fills at most 32 bytes and may pad the text with blanks on either side; those are
// trimmed here. patch_level is fetched but not printed.
void print_version() {
  char text[32];
  int patch_level = 0;
  version(text, sizeof text, &patch_level);
  std::string_view v = text;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  // After trimming, the view need not end at a NUL, so the length is passed explicitly with %.*s.
  std::printf("vezerira-admin %.*s\n", static_cast<int>(v.size()), v.data());
}

}  // namespace

int main(int argc, char** argv) {
  std::string home_dir;
  std::string command;
  admin::Args rest;
  // Before the command name, only --help/-h, --version and --home are recognised; the first other
  // word becomes the command, even one that starts with "--". Every later word, including a later
  // --home, goes to rest untouched for the command to parse.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Checked only while no command has been seen; after one, --help belongs to rest and is
    // handled further down as COMMAND --help.
    if (command.empty() && (a == "--help" || a == "-h")) {
      print_general_help(stdout);
      return 0;
    }
    if (command.empty() && a == "--version") {
      print_version();
      return 0;
    }
    // A trailing --home with nothing after it is refused at once with status 1, before any command
    // is looked up.
    if (a == "--home" && command.empty()) {
      if (i + 1 >= argc) {
        admin::fail("--home", "needs a directory");
        return 1;
      }
      // A second --home before the command replaces the first, so the last one given wins.
      home_dir = argv[++i];
    } else if (a.starts_with("--home=") && command.empty()) {
      // substr(7) skips the seven characters of "--home=". "--home=" with nothing after it leaves
      // home_dir empty, which is then treated exactly as if no --home had been given.
      home_dir = std::string(a.substr(7));
    } else if (command.empty()) {
      command = a;
    } else {
      rest.emplace_back(a);
    }
  }
  // Arguments that name only --home, or nothing at all, count as a refusal: the help goes to
  // standard error and the status is 1.
  if (command.empty()) {
    print_general_help(stderr);
    return 1;
  }
  // The shell completion's helper, not listed in the help: the commands of the
  // table, or names of the installation's schedules or calendars.
  if (command == "--complete") {
    // Listing the commands needs no installation, so it is answered before any home is set.
    if (rest.size() == 1 && rest[0] == "commands") {
      for (const Command& c : kCommands) std::printf("%s\n", c.name);
      return 0;
    }
    // Beyond "commands", one or two words are accepted; a missing second word is passed on as an
    // empty string. Any other count fails silently, since the caller is a completion script, not a
    // person.
    if (rest.empty() || rest.size() > 2) return 1;
    // The installation is chosen as for ordinary commands, but a failure gives only status 1, with
    // no message that would corrupt the completion output.
    if (!home_dir.empty()) {
      if (!admin::set_home(home_dir)) return 1;
    } else {
      // Without --home, the installation is located from the program's own invocation (argv), as
      // the general help describes.
      qual_file(argv);
      setUseQualHome(1);
    }
    return admin::complete_names(rest[0], rest.size() == 2 ? rest[1] : "");
  }
  const Command* found = nullptr;
  // A linear scan over the table, which is small. found points into the constexpr table and so
  // stays valid for the rest of main.
  for (const Command& c : kCommands)
    if (command == c.name) found = &c;
  // For example, "frobnicate" gives "vezerira-admin: frobnicate: unknown command; ...", which the
  // message tests expect to begin that way.
  if (found == nullptr) {
    admin::fail(command, "unknown command; see vezerira-admin --help");
    return 1;
  }
  // Recorded before --help and before the command runs, so that every later diagnostic can be
  // attributed to this command.
  admin::set_current_command(found->name);
  for (const std::string& a : rest) {
    // --help anywhere among the command's words wins over everything else. Even "load-schedules
    // a.txt --help", or --help standing where an option's value belongs, prints the help and runs
    // nothing.
    if (a == "--help" || a == "-h") {
      print_command_help(*found);
      return 0;
    }
  }
  // The global --home is not applied here; it is handed over as the words "--home DIR" at the
  // front of rest. For example, "--home /x init --cpu M" runs init with {"--home", "/x", "--cpu",
  // "M"}. In timer, which keeps the last --home it reads, a --home written after the command name
  // wins over the global one.
  if (found->own_home) {
    if (!home_dir.empty()) {
      // The directory is inserted first and "--home" second, so that both end up at the front in
      // the order "--home DIR".
      rest.insert(rest.begin(), home_dir);
      rest.insert(rest.begin(), "--home");
    }
    return found->run(rest);
  }
  // Only commands that take no --home of their own reach this point. A home that cannot be set is
  // reported through fail_home, with status 1.
  if (!home_dir.empty()) {
    if (!admin::set_home(home_dir)) {
      admin::fail_home(home_dir);
      return 1;
    }
  } else {
    qual_file(argv);
    setUseQualHome(1);
  }
  return found->run(rest);
}
