// The undo journal of a command that changes schedules or calendars (a load or
// a delete). It makes the command one unit for an operator: before the first
// change the command writes, for every key it will touch, the state before
// (absent, or the stored version whole), and it removes the journal after the
// last change. A command that dies in between leaves the journal; a rebuild
// then puts every key back as the journal saved it, so the database holds
// exactly what it held before the command, never a mix of before and after.
//
// The journal is written to a fresh file beside the data file, forced to disk
// and renamed into place, so it is either absent or whole; its removal, forced
// to disk as well, is the moment the command's changes count. Undoing an entry
// removes whatever is stored under its key now (complete or half-stored) and
// stores the saved version, so undoing again after an interrupted undo gives
// the same result.
//
// Format (version 2; lines end in a newline):
//   VZUNDO2 <file number> <entries>
//   S <workstation> <name> -                       a schedule absent before
//   S <workstation> <name> <lines> <date> <hex>    a stored schedule: its master
//   |<line>                                        fields (128 hex digits: text,
//   ...                                            flag, fields A and B), then
//                                                  each text line after a '|'
//   C <name> -                                     a calendar absent before
//   C <name> <dates> <hex>                         a stored calendar: its text
//   <date>                                         field in hex, then each date
//   ...                                            (date epoch, decimal)
//   END-OF-JOURNAL
// Version 1 journals ("VZUNDO <file number> <entries>") saved only what a load
// replaced, not what it added; they are refused, never applied as version 2.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/admin.h"
#include "utils/src/libs/text/text.h"

namespace admin {
namespace {

constexpr const char* kMagic = "VZUNDO2";
constexpr const char* kOldMagic = "VZUNDO";
constexpr const char* kTrailer = "END-OF-JOURNAL";
// The master fields of a schedule that the journal keeps besides its names
// and date: text (47), flag (1), field A (8), field B (8).
constexpr std::size_t kSchedFields = 64;
static_assert(offsetof(m_sched_rec, date) - offsetof(m_sched_rec, text) == kSchedFields);

char* sched_fields(m_sched_rec* rec) {
  return reinterpret_cast<char*>(rec) + offsetof(m_sched_rec, text);
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Forces the directory's entries (a rename, a removal) to disk.
bool sync_dir(const std::string& dir) {
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = fsync(dfd) == 0;
  close(dfd);
  return ok;
}

// Writes text to path through a new file of an unpredictable name in the same
// directory (mkstemp: created exclusively, never through a planted link),
// forced to disk and renamed over path, so that the journal is either absent
// or whole.
bool write_durably(const std::string& path, const std::string& text) {
  const std::string dir = dir_of(path);
  std::string templ = path + ".XXXXXX";
  const int fd = mkstemp(templ.data());
  if (fd < 0) {
    fail("cannot create a journal file in " + dir + ": " + std::strerror(errno));
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(templ.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(templ.c_str());
    fail("cannot write " + path + ": " + std::strerror(err != 0 ? err : EIO));
    return false;
  }
  if (!sync_dir(dir)) {
    // The journal may not survive a crash of the system; the command must not
    // change anything it could not undo.
    err = errno;
    unlink(path.c_str());
    fail("cannot force " + path + " to disk: " + std::strerror(err));
    return false;
  }
  return true;
}

// The journal's bytes: never through a symbolic link, never anything but a
// regular file. False (and *why) when it cannot be read.
bool read_journal(const std::string& path, std::string* out, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    close(fd);
    return false;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

std::string to_hex(const char* data, std::size_t len) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * len);
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool from_hex(const std::string& hex, char* out, std::size_t len) {
  if (hex.size() != 2 * len) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < len; ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// A name as one word of an entry line: what the loaders store always is.
bool is_word(const std::string& s) {
  if (s.empty() || s == "-") return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  return true;
}

bool parse_long(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

struct Entry {
  bool present = false;
  std::string cpu;                 // schedules only
  std::string name;
  m_sched_rec sched{};             // schedules: the master fields
  std::vector<std::string> lines;  // schedules: the text as loaded
  m_cal_rec cal{};                 // calendars: name and text
  std::vector<std::int32_t> dates;
};

// Lines without their '\n'; a '\r' is text like any other character.
std::vector<std::string> journal_lines(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

enum class Parsed { kOk, kOldFormat, kDamaged };

// Reads a journal of the file; kDamaged when it is not one that this program
// wrote whole for that file.
Parsed parse(const std::string& data, int file_number, std::vector<Entry>* out) {
  const std::vector<std::string> lines = journal_lines(data);
  if (lines.empty()) return Parsed::kDamaged;
  const std::vector<std::string> head = words(lines[0]);
  if (!head.empty() && head[0] == kOldMagic) return Parsed::kOldFormat;
  long number = 0;
  long count = -1;
  if (head.size() != 3 || head[0] != kMagic || !parse_long(head[1], &number) ||
      number != file_number || !parse_long(head[2], &count) || count < 0)
    return Parsed::kDamaged;
  if (lines.back() != kTrailer) return Parsed::kDamaged;
  const bool schedules = file_number == M_FILE_MASTSKED;
  std::size_t i = 1;
  for (long e = 0; e < count; ++e) {
    if (i >= lines.size()) return Parsed::kDamaged;
    const std::vector<std::string> w = words(lines[i++]);
    Entry entry;
    std::size_t at = 1;
    if (w.empty() || w[0] != (schedules ? "S" : "C")) return Parsed::kDamaged;
    if (schedules) {
      if (w.size() < 4 || !is_word(w[1]) || !is_word(w[2])) return Parsed::kDamaged;
      entry.cpu = w[1];
      entry.name = w[2];
      at = 3;
    } else {
      if (w.size() < 3 || !is_word(w[1])) return Parsed::kDamaged;
      entry.name = w[1];
      at = 2;
    }
    if (w[at] == "-") {
      if (w.size() != at + 1) return Parsed::kDamaged;
      out->push_back(std::move(entry));
      continue;
    }
    entry.present = true;
    long n = -1;
    if (!parse_long(w[at], &n) || n < 0 || static_cast<std::size_t>(n) > lines.size() - i)
      return Parsed::kDamaged;
    if (schedules) {
      long date = 0;
      char fields[kSchedFields];
      if (w.size() != at + 3 || !parse_long(w[at + 1], &date) ||
          !from_hex(w[at + 2], fields, sizeof(fields)))
        return Parsed::kDamaged;
      std::memset(&entry.sched, ' ', sizeof(entry.sched));
      str_to_pac(entry.sched.cpu, sizeof(entry.sched.cpu), entry.cpu);
      str_to_pac(entry.sched.sched, sizeof(entry.sched.sched), entry.name);
      std::memcpy(sched_fields(&entry.sched), fields, kSchedFields);
      entry.sched.date = static_cast<std::int32_t>(date);
      for (long k = 0; k < n; ++k) {
        const std::string& l = lines[i++];
        if (l.empty() || l[0] != '|') return Parsed::kDamaged;
        entry.lines.push_back(l.substr(1));
      }
    } else {
      if (w.size() != at + 2 || !from_hex(w[at + 1], entry.cal.text, sizeof(entry.cal.text)))
        return Parsed::kDamaged;
      str_to_pac(entry.cal.name, sizeof(entry.cal.name), entry.name);
      for (long k = 0; k < n; ++k) {
        long date = 0;
        if (!parse_long(lines[i++], &date)) return Parsed::kDamaged;
        entry.dates.push_back(static_cast<std::int32_t>(date));
      }
    }
    out->push_back(std::move(entry));
  }
  return i + 1 == lines.size() ? Parsed::kOk : Parsed::kDamaged;
}

// Reads and parses the file's journal; false (reported, naming the journal and
// what to do) when it cannot be used.
bool load_journal(int file_number, std::vector<Entry>* entries) {
  const std::string path = journal_path(file_number);
  std::string data;
  std::string why;
  if (!read_journal(path, &data, &why)) {
    fail(path + " cannot be read (" + why + "); it is left in place");
    return false;
  }
  switch (parse(data, file_number, entries)) {
    case Parsed::kOk:
      return true;
    case Parsed::kOldFormat:
      fail(path + " is an undo journal of an earlier release, which saved only what a load "
                  "replaced and not what it added, so it cannot give back the state before "
                  "the load; it is not applied and is left in place. Compare the database "
                  "with it (dump-schedules, dump-calendars), load what it holds if needed, "
                  "then remove it");
      return false;
    case Parsed::kDamaged:
      break;
  }
  fail(path + " is not a complete undo journal; it is not applied and is left in place");
  return false;
}

std::string header(int file_number, std::size_t count) {
  return std::string(kMagic) + " " + std::to_string(file_number) + " " + std::to_string(count) +
         "\n";
}

}  // namespace

std::string journal_path(int file_number) {
  char path[M_PATH_SIZE];
  m_journal_path(file_number, path);
  return path;
}

bool save_schedules(m_dbhandle* h, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string body;
  std::size_t count = 0;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& key : keys) {
    if (!seen.insert(key).second) continue;
    const auto& [cpu, name] = key;
    if (!is_word(cpu) || !is_word(name)) {
      fail("the schedule name " + cpu + "#" + name + " cannot be saved in the undo journal");
      return false;
    }
    m_sched_rec rec{};
    int rc = m_read_sched_info(h, cpu.c_str(), name.c_str(), &rec);
    if (rc == M_NOTFOUND) {
      body += "S " + cpu + " " + name + " -\n";
      ++count;
      continue;
    }
    std::vector<std::string> lines;
    if (rc == 0) rc = m_read_schedule_text(h, cpu.c_str(), name.c_str(), &lines);
    if (rc != 0) {
      db_fail(h);
      return false;
    }
    body += "S " + cpu + " " + name + " " + std::to_string(lines.size()) + " " +
            std::to_string(rec.date) + " " + to_hex(sched_fields(&rec), kSchedFields) + "\n";
    for (const std::string& l : lines) body += "|" + l + "\n";
    ++count;
  }
  return write_durably(journal_path(M_FILE_MASTSKED),
                       header(M_FILE_MASTSKED, count) + body + kTrailer + "\n");
}

bool save_calendars(m_dbhandle* h, const std::vector<std::string>& names) {
  std::string body;
  std::size_t count = 0;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    if (!is_word(name)) {
      fail("the calendar name " + name + " cannot be saved in the undo journal");
      return false;
    }
    m_cal_rec rec{};
    int rc = m_read_cal_info(h, name.c_str(), &rec);
    if (rc == M_NOTFOUND) {
      body += "C " + name + " -\n";
      ++count;
      continue;
    }
    std::vector<std::int32_t> dates;
    std::int32_t from = 1;
    std::int32_t buf[64];
    int n = 64;
    while (rc == 0 && (rc = m_read_cal_dates(h, name.c_str(), &from, buf, &n)) == 0) {
      dates.insert(dates.end(), buf, buf + n);
      n = 64;
    }
    if (rc != M_END) {
      db_fail(h);
      return false;
    }
    body += "C " + name + " " + std::to_string(dates.size()) + " " +
            to_hex(rec.text, sizeof(rec.text)) + "\n";
    for (std::int32_t d : dates) body += std::to_string(d) + "\n";
    ++count;
  }
  return write_durably(journal_path(M_FILE_CALENDARS),
                       header(M_FILE_CALENDARS, count) + body + kTrailer + "\n");
}

bool drop_journal(int file_number) {
  const std::string path = journal_path(file_number);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail("cannot remove " + path + ": " + std::strerror(errno));
    return false;
  }
  // Until the removal is on disk, a crash of the system would bring the
  // journal back and a rebuild would undo a command that had finished. The
  // removal is the moment the change counts, though: once it is made, the
  // change is in force for every reader, and a failed sync cannot make it
  // undone; it is only said.
  if (!sync_dir(dir_of(path))) {
    fail("warning: the removal of " + path + " could not be forced to disk (" +
         std::strerror(errno) + "); the change is made and in force, but should the system "
         "stop before its disk has the removal, the journal could come back and a rebuild "
         "would then take the change back");
  }
  return true;
}

int remove_unfinished_journals(int file_number) {
  const std::string path = journal_path(file_number);
  const std::string dir = dir_of(path);
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = readdir(d)) {
    // The names mkstemp gives: the journal's name, a dot, six characters.
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string full = dir + "/" + name;
    struct stat st {};
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(full.c_str()) == 0)
      ++removed;
  }
  closedir(d);
  return removed;
}

int journal_entries(int file_number) {
  std::string data;
  std::string why;
  std::vector<Entry> entries;
  if (!read_journal(journal_path(file_number), &data, &why) ||
      parse(data, file_number, &entries) != Parsed::kOk)
    return -1;
  return static_cast<int>(entries.size());
}

bool undo_journal(m_dbhandle* h, int file_number, int* entries) {
  *entries = 0;
  std::vector<Entry> saved;
  if (!load_journal(file_number, &saved)) return false;
  const std::string path = journal_path(file_number);
  for (const Entry& e : saved) {
    int rc;
    if (file_number == M_FILE_MASTSKED) {
      rc = m_delete_schedule(h, e.cpu.c_str(), e.name.c_str());
      if (rc == M_NOTFOUND) rc = 0;
      if (rc == 0 && e.present) rc = m_write_schedule(h, &e.sched, e.lines);
    } else {
      rc = m_delete_calendar(h, e.name.c_str());
      if (rc == M_NOTFOUND) rc = 0;
      if (rc == 0 && e.present) rc = m_store_calendar(h, &e.cal, e.dates);
    }
    if (rc != 0) {
      db_fail(h);
      fail("cannot put back " + (e.cpu.empty() ? e.name : e.cpu + "#" + e.name) + " from " +
           path + "; the journal is left in place for the next rebuild");
      return false;
    }
    ++*entries;
  }
  // The state put back reaches the disk before the journal goes.
  if (m_sync_file(h, file_number) != 0) {
    db_fail(h);
    fail(path + " is left in place for the next rebuild");
    return false;
  }
  return drop_journal(file_number);
}

}  // namespace admin
