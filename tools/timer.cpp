// timer: the daily selection run as systemd units (or a crontab line).
//
// The units run DIR/bin/vezerira -autoday in DIR as the installation's owner
// at the start of the production day ("start", hhmm, in kovrin/globalopts).
// -autoday, not -autodate: a run made up at boot between midnight and start
// belongs to the day before, which is still in progress.
// The service is a oneshot whose output goes to the journal unchanged, so that
// the selection's messages and its exit status are read with journalctl and a
// failed night leaves the unit failed; the timer is Persistent, so a start
// missed while the machine was down is made up at boot.
//
// The directory can hold any character but control characters, and every
// place where it is written is escaped for the syntax that reads it: the unit
// name is escaped as systemd escapes a path, the ExecStart words are quoted and
// C-escaped (a program path with quotes or backslashes, which systemd refuses,
// goes to the shell as an argument), and every setting doubles "%" (and the
// ExecStart arguments "$"), which systemd would otherwise expand. Two homes
// cannot be written in a unit at all and are refused there: one ending in a
// backslash (systemd joins the line with the next, whatever the setting) and
// one that is not UTF-8 (systemd ignores such an assignment). In the crontab
// line the shell words are single-quoted and "%", which cron turns into a
// newline, is escaped.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "src/libs/opts/opts.h"
#include "tools/admin.h"

namespace fs = std::filesystem;

namespace admin {
namespace {

constexpr const char* kUnitDir = "/etc/systemd/system";
// systemd refuses unit names longer than this.
constexpr std::size_t kUnitNameMax = 255;

std::string hex_escape(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

// The path as systemd escapes it into a unit name: slashes at both ends
// dropped, the others turned into "-", and every character but letters,
// digits, ":", "_" and a "." that does not begin the name written as \xNN.
std::string escape_path_for_unit(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.front() == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return "-";
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '/') out += '-';
    else if (std::isalnum(c) != 0 && c < 0x80) out += static_cast<char>(c);
    else if (c == ':' || c == '_' || (c == '.' && i > 0)) out += static_cast<char>(c);
    else out += hex_escape(c);
  }
  return out;
}

// A value for a unit setting that expands specifiers: "%" doubled.
std::string unit_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The program word of an ExecStart command line: double-quoted, with "\" and
// "\"" C-escaped and "%" doubled (specifiers). Variables are expanded in the
// arguments only, so a "$" in the program's path stays as it is.
std::string exec_program(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    else if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

// An argument word of an ExecStart command line: as the program word, and
// "$" doubled too, since variables are expanded in the arguments.
std::string exec_argument(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    else if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

// The service's command. systemd refuses a program path that holds a quote or
// a backslash, however it is escaped; such a program is started by the shell,
// which is handed the path as an argument, where anything may stand.
std::string exec_start(const std::string& program) {
  if (program.find_first_of("'\"\\") == std::string::npos)
    return exec_program(program) + " -autoday";
  return "/bin/sh -c " + exec_argument("exec \"$0\" -autoday") + " " + exec_argument(program);
}

// One word for the shell of a crontab line: single-quoted, with "%" escaped
// (an unescaped one ends the command for cron).
std::string cron_word(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else if (c == '%') out += "\\%";
    else out += c;
  }
  return out + "'";
}

bool has_control_character(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Whether text is well-formed UTF-8: no stray continuation byte, no sequence
// cut short, no overlong form, no surrogate, nothing past U+10FFFF.
bool is_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    unsigned int cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

int cmd_timer(const Args& args) {
  constexpr const char* kUsage =
      "usage: timer --home DIR [--user NAME] [--install | --cron]";
  std::string dir;
  std::string user;
  bool install = false;
  bool cron = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--home" && has_value) dir = args[++i];
    else if (a == "--user" && has_value) user = args[++i];
    else if (a == "--install") install = true;
    else if (a == "--cron") cron = true;
    else {
      fail("timer: unexpected argument \"" + a + "\"; " + kUsage);
      return 1;
    }
  }
  if (dir.empty()) {
    fail(std::string("timer: needs --home DIR; ") + kUsage);
    return 1;
  }
  if (install && cron) {
    fail("timer: --install writes systemd units and --cron prints a crontab line; give one");
    return 1;
  }

  std::error_code ec;
  fs::path root = fs::absolute(dir, ec).lexically_normal();
  std::string home = root.string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (ec || has_control_character(home)) {
    fail("timer: cannot use " + dir + " as the installation directory" +
         (ec ? ": " + ec.message() : std::string(": it holds a control character")));
    return 1;
  }
  for (const char* file : {"kovrin/mastsked", "kovrin/globalopts", "bin/vezerira"}) {
    if (!fs::is_regular_file(fs::path(home) / file, ec)) {
      fail("timer: " + home + " is not an installation: " + home + "/" + file +
           " is missing (make one with vezerira-admin init)");
      return 1;
    }
  }

  if (!set_home(home)) {
    fail_home(home);
    return 1;
  }
  int from_file[1] = {0};
  short start = 0;
  m_get_opts(from_file, OPT_START, &start, 0);
  if (start < 0 || start / 100 > 23 || start % 100 > 59) {
    fail("timer: " + home + "/kovrin/globalopts: start = " + std::to_string(start) +
         " is not a time of day (hhmm, 0000 to 2359)");
    return 1;
  }
  const int hour = start / 100;
  const int minute = start % 100;

  if (user.empty()) {
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0) {
      fail("timer: cannot read " + home + ": " + std::strerror(errno));
      return 1;
    }
    const passwd* pw = ::getpwuid(st.st_uid);
    if (pw == nullptr || pw->pw_name == nullptr) {
      fail("timer: the owner of " + home + " (user id " + std::to_string(st.st_uid) +
           ") has no name in the password database; give one with --user NAME");
      return 1;
    }
    user = pw->pw_name;
  } else if (::getpwnam(user.c_str()) == nullptr) {
    fail("timer: no user \"" + user + "\" in the password database");
    return 1;
  }
  if (user.find_first_of("% \t") != std::string::npos || has_control_character(user)) {
    fail("timer: the user name \"" + user + "\" cannot be written in a unit file");
    return 1;
  }

  const std::string program = home + "/bin/vezerira";
  char at[16];
  std::snprintf(at, sizeof at, "%02d:%02d", hour, minute);

  if (cron) {
    std::printf("# crontab of %s (crontab -u %s -e): the daily selection of %s at %s\n",
                user.c_str(), user.c_str(), home.c_str(), at);
    std::printf("%d %d * * * cd %s && exec %s -autoday\n", minute, hour,
                cron_word(home).c_str(), cron_word(program).c_str());
    return 0;
  }

  if (home.back() == '\\') {
    fail("timer: " + home + " cannot be written in a unit file: systemd reads a line ending "
         "in a backslash as continued on the next one; use a directory whose name does not end "
         "in one (or --cron)");
    return 1;
  }
  if (!is_utf8(home)) {
    fail("timer: " + home + " cannot be written in a unit file: it is not UTF-8 text, and "
         "systemd ignores such a setting; use a directory with a UTF-8 name (or --cron)");
    return 1;
  }
  const std::string name = "vezerira-" + escape_path_for_unit(home);
  if (name.size() + 8 > kUnitNameMax) {
    fail("timer: the unit name made from " + home + " is longer than " +
         std::to_string(kUnitNameMax) + " characters; use a shorter directory");
    return 1;
  }
  const std::string service =
      "[Unit]\n"
      "Description=" + unit_value("Production schedule of the installation in " + home) + "\n"
      "Documentation=man:vezerira(1) man:vezerira-admin(1)\n"
      "After=local-fs.target remote-fs.target\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "User=" + user + "\n"
      "WorkingDirectory=" + unit_value(home) + "\n"
      "ExecStart=" + exec_start(program) + "\n"
      "StandardOutput=journal\n"
      "StandardError=journal\n";
  const std::string timer =
      "[Unit]\n"
      "Description=" +
      unit_value("Daily production schedule at " + std::string(at) + " of the installation in " +
                 home) + "\n"
      "\n"
      "[Timer]\n"
      "OnCalendar=*-*-* " + std::string(at) + ":00\n"
      "AccuracySec=1s\n"
      "Persistent=true\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n";
  const std::string service_path = std::string(kUnitDir) + "/" + name + ".service";
  const std::string timer_path = std::string(kUnitDir) + "/" + name + ".timer";

  if (!install) {
    std::printf("# %s\n%s\n# %s\n%s", service_path.c_str(), service.c_str(), timer_path.c_str(),
                timer.c_str());
    return 0;
  }
  if (::geteuid() != 0) {
    fail("timer: --install writes to " + std::string(kUnitDir) +
         " and must run as root; run it with sudo, or without --install to print the units");
    return 1;
  }
  // Replaced whole, so that systemd never reads half a unit.
  if (!write_file_replacing(service_path, service) || !write_file_replacing(timer_path, timer)) {
    return 1;
  }
  // The name holds backslashes when the path has characters systemd escapes:
  // quoted for the shell.
  std::printf("wrote %s and %s\nnow run: systemctl daemon-reload && systemctl enable --now %s\n",
              service_path.c_str(), timer_path.c_str(), cron_word(name + ".timer").c_str());
  return 0;
}

}  // namespace admin
