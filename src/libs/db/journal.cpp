// The undo journal of a command that changes schedules or calendars (a load or
// a delete). It makes the command one unit for an operator: before the first
// change the command writes, for every key it will touch, the state before
// (absent, or the stored version whole), and it removes the journal after the
// last change. A command that dies in between leaves the journal; a rebuild
// then puts every key back as the journal saved it, so the database holds
// exactly what it held before the command, never a mix of before and after.
//
// The journal is written through replace_file (a new file beside the data
// file, forced to disk and renamed into place, the directory forced after
// it), so it is either absent or whole; a killed write leaves at most the new
// file under its temporary name, which the rebuild removes. Its removal,
// forced to disk as well, is the moment the command's changes count. Undoing
// an entry removes whatever is stored under its key now (complete or
// half-stored) and stores the saved version, so undoing again after an
// interrupted undo gives the same result. Nothing here prints: every failure
// is a code of the layer with its text in the handle.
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
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "src/libs/db/db.h"
#include "src/libs/db/db_int.h"
#include "utils/src/libs/io/io.h"
#include "utils/src/libs/text/text.h"

namespace db {
namespace {

constexpr const char* kMagic = "VZUNDO2";
constexpr const char* kOldMagic = "VZUNDO";
constexpr const char* kTrailer = "END-OF-JOURNAL";
// The master fields of a schedule that the journal keeps besides its names
// and date: text (47), flag (1), field A (8), field B (8).
constexpr std::size_t kSchedFields = 64;
static_assert(offsetof(m_sched_rec, date) - offsetof(m_sched_rec, text) == kSchedFields);
// Only the owner reads what the database held.
constexpr mode_t kJournalMode = 0600;

char* sched_fields(m_sched_rec* rec) {
  return reinterpret_cast<char*>(rec) + offsetof(m_sched_rec, text);
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string journal_path(int file_number) {
  char path[M_PATH_SIZE];
  m_journal_path(file_number, path);
  return path;
}

// A failure of the journal itself: M_JOURNAL, its text kept in the handle.
int journal_fail(m_dbhandle* h, const std::string& text) {
  h->result = 0;
  bounded_copy(h->text, sizeof(h->text), text);
  return set_code(h, M_JOURNAL);
}

// Writes the journal whole or not at all.
int write_durably(m_dbhandle* h, const std::string& path, const std::string& text) {
  switch (replace_file(path, text, kJournalMode)) {
    case IO_OK:
      return set_code(h, M_OK);
    case IO_ECREATE:
      return journal_fail(h, "cannot create a journal file in " + dir_of(path) + ": " +
                                 std::strerror(errno));
    case IO_EDIRSYNC: {
      // The journal may not survive a crash of the system; the command must
      // not change anything it could not undo.
      const int err = errno;
      unlink(path.c_str());
      return journal_fail(h, "cannot force " + path + " to disk: " + std::strerror(err));
    }
    default:
      return journal_fail(h, "cannot write " + path + ": " + std::strerror(errno != 0 ? errno : EIO));
  }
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

// Reads and parses the file's journal: M_OK, or the code that says why it
// cannot be used (M_JOURNAL unreadable, M_OLDJOURNAL of an earlier release,
// M_BADJOURNAL damaged), the text or the journal's name kept in the handle.
int load_journal(m_dbhandle* h, int file_number, std::vector<Entry>* entries) {
  const std::string path = journal_path(file_number);
  std::string data;
  std::string why;
  if (!read_journal(path, &data, &why))
    return journal_fail(h, path + " cannot be read (" + why + "); it is left in place");
  switch (parse(data, file_number, entries)) {
    case Parsed::kOk:
      return set_code(h, M_OK);
    case Parsed::kOldFormat:
      bounded_copy(h->text, sizeof(h->text), path);
      return set_code(h, M_OLDJOURNAL);
    case Parsed::kDamaged:
      break;
  }
  bounded_copy(h->text, sizeof(h->text), path);
  return set_code(h, M_BADJOURNAL);
}

std::string header(int file_number, std::size_t count) {
  return std::string(kMagic) + " " + std::to_string(file_number) + " " + std::to_string(count) +
         "\n";
}

// Removes the journal; *unsynced receives errno when the removal could not be
// forced to disk.
int drop_journal(m_dbhandle* h, int file_number, int* unsynced) {
  *unsynced = 0;
  const std::string path = journal_path(file_number);
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return journal_fail(h, "cannot remove " + path + ": " + std::strerror(errno));
  // Until the removal is on disk, a crash of the system would bring the
  // journal back and a rebuild would undo a command that had finished. The
  // removal is the moment the change counts, though: once it is made, the
  // change is in force for every reader, and a failed sync cannot make it
  // undone; it is only said.
  if (!sync_parent_dir(path)) *unsynced = errno != 0 ? errno : EIO;
  return set_code(h, M_OK);
}

}  // namespace
}  // namespace db

using namespace db;

int m_begin_change_schedules(m_dbhandle* h,
                             std::span<const std::pair<std::string, std::string>> keys) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  clear(h);
  std::string body;
  std::size_t count = 0;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& key : keys) {
    if (!seen.insert(key).second) continue;
    const auto& [cpu, name] = key;
    if (!is_word(cpu) || !is_word(name))
      return journal_fail(h, "the schedule name " + cpu + "#" + name +
                                 " cannot be saved in the undo journal");
    m_sched_rec rec{};
    int rc = m_read_sched_info(h, cpu.c_str(), name.c_str(), &rec);
    if (rc == M_NOTFOUND) {
      body += "S " + cpu + " " + name + " -\n";
      ++count;
      continue;
    }
    std::vector<std::string> lines;
    if (rc == 0) rc = m_read_schedule_text(h, cpu.c_str(), name.c_str(), &lines);
    if (rc != 0) return rc;
    body += "S " + cpu + " " + name + " " + std::to_string(lines.size()) + " " +
            std::to_string(rec.date) + " " + to_hex(sched_fields(&rec), kSchedFields) + "\n";
    for (const std::string& l : lines) body += "|" + l + "\n";
    ++count;
  }
  return write_durably(h, journal_path(M_FILE_MASTSKED),
                       header(M_FILE_MASTSKED, count) + body + kTrailer + "\n");
}

int m_begin_change_calendars(m_dbhandle* h, std::span<const std::string> names) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  clear(h);
  std::string body;
  std::size_t count = 0;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    if (!is_word(name))
      return journal_fail(h, "the calendar name " + name + " cannot be saved in the undo journal");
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
    if (rc != M_END) return rc;
    body += "C " + name + " " + std::to_string(dates.size()) + " " +
            to_hex(rec.text, sizeof(rec.text)) + "\n";
    for (std::int32_t d : dates) body += std::to_string(d) + "\n";
    ++count;
  }
  return write_durably(h, journal_path(M_FILE_CALENDARS),
                       header(M_FILE_CALENDARS, count) + body + kTrailer + "\n");
}

int m_commit_change(m_dbhandle* h, int file_number, int* unsynced) {
  int ignored = 0;
  if (unsynced == nullptr) unsynced = &ignored;
  *unsynced = 0;
  if (const int rc = handle_code(h); rc != 0) return rc;
  clear(h);
  if (file_number != M_FILE_MASTSKED && file_number != M_FILE_CALENDARS)
    return set_code(h, M_NOFILE);
  return drop_journal(h, file_number, unsynced);
}

int m_undo_change(m_dbhandle* h, int file_number, m_undo_result* result) {
  m_undo_result ignored;
  if (result == nullptr) result = &ignored;
  *result = m_undo_result{};
  if (const int rc = handle_code(h); rc != 0) return rc;
  clear(h);
  if (file_number != M_FILE_MASTSKED && file_number != M_FILE_CALENDARS)
    return set_code(h, M_NOFILE);
  std::vector<Entry> saved;
  if (const int rc = load_journal(h, file_number, &saved); rc != 0) return rc;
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
      result->failed = e.cpu.empty() ? e.name : e.cpu + "#" + e.name;
      return rc;
    }
    ++result->entries;
  }
  // The state put back reaches the disk before the journal goes.
  if (const int rc = m_sync_file(h, file_number); rc != 0) return rc;
  return drop_journal(h, file_number, &result->unsynced);
}

int m_remove_unfinished_journals(int file_number) {
  const std::string path = journal_path(file_number);
  if (path.empty()) return 0;
  const std::string dir = dir_of(path);
  const std::string base = path.substr(path.rfind('/') + 1);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (replacement_target(name) != base) continue;
    const std::string full = dir + "/" + name;
    struct stat st {};
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(full.c_str()) == 0)
      ++removed;
  }
  closedir(d);
  return removed;
}

int m_journal_entries(int file_number) {
  std::string data;
  std::string why;
  std::vector<Entry> entries;
  if (!read_journal(journal_path(file_number), &data, &why) ||
      parse(data, file_number, &entries) != Parsed::kOk)
    return -1;
  return static_cast<int>(entries.size());
}
