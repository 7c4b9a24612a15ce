// The undo journal of a load: what the load replaces, saved before it starts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tools/admin.h"
#include "utils/src/libs/text/text.h"

namespace admin {
namespace {

constexpr const char* kTrailer = "END-OF-JOURNAL";

// Writes text to path through a temporary file forced to disk and renamed, so
// that the journal is either absent or whole.
bool write_durably(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    fail("cannot write " + tmp + ": " + std::strerror(errno));
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == text.size() && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    fail("cannot write " + path + ": " + std::strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  if (const int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

struct Entry {
  std::string cpu;   // schedules only
  std::string name;
  std::string text;  // calendars only: the text field
  std::vector<std::string> lines;
  std::vector<std::int32_t> dates;
};

// Reads a journal; false when it is not one that this program wrote whole.
bool parse(const std::string& data, int file_number, std::vector<Entry>* out) {
  const std::vector<std::string> lines = split_lines(data);
  if (lines.empty() || lines.back() != kTrailer) return false;
  std::size_t i = 0;
  std::istringstream head(lines[i++]);
  std::string magic;
  int number = 0;
  long count = -1;
  head >> magic >> number >> count;
  if (magic != "VZUNDO" || number != file_number || count < 0) return false;
  for (long e = 0; e < count; ++e) {
    if (i >= lines.size()) return false;
    std::istringstream eh(lines[i++]);
    std::string kind;
    Entry entry;
    long n = -1;
    if (file_number == M_FILE_MASTSKED) {
      eh >> kind >> entry.cpu >> entry.name >> n;
      if (kind != "S" || n < 0 || i + static_cast<std::size_t>(n) > lines.size()) return false;
      entry.lines.assign(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(i) + n);
      i += static_cast<std::size_t>(n);
    } else {
      eh >> kind >> entry.name >> n;
      if (kind != "C" || n < 0 || i + 1 + static_cast<std::size_t>(n) > lines.size()) return false;
      entry.text = lines[i++];
      for (long d = 0; d < n; ++d) {
        char* end = nullptr;
        const long v = std::strtol(lines[i].c_str(), &end, 10);
        if (end == lines[i].c_str() || *end != '\0') return false;
        entry.dates.push_back(static_cast<std::int32_t>(v));
        ++i;
      }
    }
    out->push_back(std::move(entry));
  }
  return i + 1 == lines.size();
}

}  // namespace

int read_schedule_text(m_dbhandle* h, const std::string& cpu, const std::string& name,
                       std::vector<std::string>* lines) {
  char line[M_LINE_SIZE];
  int cursor = 0;
  std::string joined;
  bool continued = false;
  int rc;
  while ((rc = m_read_schedule(h, cpu.c_str(), name.c_str(), line, &cursor)) == 0) {
    const std::size_t len = std::strlen(line);
    if (len == 127 && line[126] == '\\') {
      joined.append(line, 126);
      continued = true;
      continue;
    }
    joined += line;
    lines->push_back(joined);
    joined.clear();
    continued = false;
  }
  if (continued) lines->push_back(joined);
  return rc == M_END ? 0 : rc;
}

std::string journal_path(int file_number) {
  char full[M_PATH_SIZE];
  char shortname[M_SHORTNAME_SIZE];
  get_db_filename(file_number == M_FILE_MASTSKED ? M_IDX_MASTSKED : M_IDX_CALENDARS, full,
                  shortname);
  return std::string(full) + ".undo";
}

bool journal_exists(int file_number) { return access(journal_path(file_number).c_str(), F_OK) == 0; }

bool save_schedules(m_dbhandle* h, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string body;
  long count = 0;
  for (const auto& [cpu, name] : keys) {
    std::vector<std::string> lines;
    const int rc = read_schedule_text(h, cpu, name, &lines);
    if (rc == M_NOTFOUND) continue;
    if (rc != 0) {
      db_fail(h);
      return false;
    }
    body += "S " + cpu + " " + name + " " + std::to_string(lines.size()) + "\n";
    for (const std::string& l : lines) body += l + "\n";
    ++count;
  }
  if (count == 0) return true;
  return write_durably(journal_path(M_FILE_MASTSKED),
                       "VZUNDO " + std::to_string(M_FILE_MASTSKED) + " " + std::to_string(count) +
                           "\n" + body + kTrailer + "\n");
}

bool save_calendars(m_dbhandle* h, const std::vector<std::string>& names) {
  std::string body;
  long count = 0;
  for (const std::string& name : names) {
    m_cal_rec rec{};
    int rc = m_read_cal_info(h, name.c_str(), &rec);
    if (rc == M_NOTFOUND) continue;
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
    body += "C " + name + " " + std::to_string(dates.size()) + "\n";
    body += pac_to_string(rec.text, sizeof(rec.text)) + "\n";
    for (std::int32_t d : dates) body += std::to_string(d) + "\n";
    ++count;
  }
  if (count == 0) return true;
  return write_durably(journal_path(M_FILE_CALENDARS),
                       "VZUNDO " + std::to_string(M_FILE_CALENDARS) + " " + std::to_string(count) +
                           "\n" + body + kTrailer + "\n");
}

bool drop_journal(int file_number) {
  const std::string path = journal_path(file_number);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail("cannot remove " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

int journal_entries(int file_number) {
  std::string data;
  std::vector<Entry> entries;
  if (!read_file(journal_path(file_number), &data) || !parse(data, file_number, &entries))
    return -1;
  return static_cast<int>(entries.size());
}

bool restore_journal(m_dbhandle* h, int file_number, int* restored) {
  *restored = 0;
  const std::string path = journal_path(file_number);
  std::string data;
  std::vector<Entry> entries;
  if (!read_file(path, &data) || !parse(data, file_number, &entries)) {
    fail(path + " is not a complete undo journal; it is left in place");
    return false;
  }
  for (const Entry& e : entries) {
    if (file_number == M_FILE_MASTSKED) {
      std::vector<std::string> current;
      const int rc = read_schedule_text(h, e.cpu, e.name, &current);
      if (rc == 0) continue;
      m_sched_rec rec;
      std::memset(&rec, ' ', sizeof(rec));
      rec.date = 0;
      str_to_pac(rec.cpu, sizeof(rec.cpu), e.cpu);
      str_to_pac(rec.sched, sizeof(rec.sched), e.name);
      if ((rc != M_NOTFOUND) || m_write_schedule(h, &rec, e.lines) != 0) {
        db_fail(h);
        return false;
      }
    } else {
      m_cal_rec rec{};
      int rc = m_read_cal_info(h, e.name.c_str(), &rec);
      if (rc == 0) continue;
      str_to_pac(rec.name, sizeof(rec.name), e.name);
      str_to_pac(rec.text, sizeof(rec.text), e.text);
      if (rc != M_NOTFOUND || m_store_calendar(h, &rec, e.dates) != 0) {
        db_fail(h);
        return false;
      }
    }
    ++*restored;
  }
  return drop_journal(file_number);
}

}  // namespace admin
