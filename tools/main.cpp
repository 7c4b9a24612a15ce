// vezerira-admin: lays out an installation and maintains its master database.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "src/libs/opts/opts.h"
#include "tools/admin.h"

namespace {

constexpr const char* kHelp =
    "usage: vezerira-admin [--home DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "The installation is the one this program belongs to (its own path, else\n"
    "TARVELHOME) unless --home DIR names another.\n"
    "\n"
    "Commands:\n"
    "  init --home DIR --cpu NAME [--version 0|1] [--dateformat N]\n"
    "        lay out a new installation in DIR whose master is workstation NAME\n"
    "  load-schedules FILE...      validate and store schedule statements\n"
    "  load-calendars FILE...      store calendars (NAME \"text\" DATE...)\n"
    "  dump-schedules [WS#NAME]    print schedules in the load format\n"
    "  dump-calendars [NAME]       print calendars in the load format\n"
    "  delete-schedule WS#NAME     remove one schedule\n"
    "  delete-calendar NAME        remove one calendar\n"
    "  check                       verify every database file and its index\n"
    "  rebuild                     rebuild every database file and its index\n"
    "  compile-catalog SRC OUT     compile a message source into a catalog file\n"
    "  compile-security SRC [OUT]  compile a security source (default OUT:\n"
    "                              network/Security of the installation)\n"
    "\n"
    "Patterns may use @ for any text and ? for any character.\n"
    "Exit status: 0 done, 1 refused.\n";

struct Command {
  const char* name;
  int (*run)(const admin::Args&);
};
constexpr Command kCommands[] = {
    {"init", admin::cmd_init},
    {"load-schedules", admin::cmd_load_schedules},
    {"load-calendars", admin::cmd_load_calendars},
    {"dump-schedules", admin::cmd_dump_schedules},
    {"dump-calendars", admin::cmd_dump_calendars},
    {"delete-schedule", admin::cmd_delete_schedule},
    {"delete-calendar", admin::cmd_delete_calendar},
    {"check", admin::cmd_check},
    {"rebuild", admin::cmd_rebuild},
    {"compile-catalog", admin::cmd_compile_catalog},
    {"compile-security", admin::cmd_compile_security},
};

}  // namespace

int main(int argc, char** argv) {
  std::string home_dir;
  std::string command;
  admin::Args rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--home" && command.empty()) {
      if (i + 1 >= argc) {
        admin::fail("--home needs a directory");
        return 1;
      }
      home_dir = argv[++i];
    } else if (a.starts_with("--home=") && command.empty()) {
      home_dir = std::string(a.substr(7));
    } else if (command.empty()) {
      command = a;
    } else {
      rest.emplace_back(a);
    }
  }
  if (command.empty()) {
    std::fputs(kHelp, stderr);
    return 1;
  }
  const Command* found = nullptr;
  for (const Command& c : kCommands)
    if (command == c.name) found = &c;
  if (found == nullptr) {
    admin::fail("unknown command \"" + command + "\"; see vezerira-admin --help");
    return 1;
  }
  if (command == "init") {
    // init takes its directory as its own argument: it names a place that does
    // not hold an installation yet.
    if (!home_dir.empty()) {
      rest.insert(rest.begin(), home_dir);
      rest.insert(rest.begin(), "--home");
    }
    return found->run(rest);
  }
  if (!home_dir.empty()) {
    if (!admin::set_home(home_dir)) {
      admin::fail("cannot use " + home_dir + " as the installation directory");
      return 1;
    }
  } else {
    qual_file(argv);
    setUseQualHome(1);
  }
  return found->run(rest);
}
