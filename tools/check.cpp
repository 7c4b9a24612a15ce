// check: verifies every database file and its index, one line per fault;
// rebuild: rebuilds every file and its index, removes what an interrupted
// writer left half-stored, and undoes a load or delete that was interrupted.
//
// check reads each file while it holds the file's lock, and it reads through
// the descriptor the database handle holds (m_read_raw): closing a second
// descriptor of a file would drop every lock this process holds on it, and a
// writer (or a rebuild) could then change the file under the check.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/libs/keyed/btree/btree.h"
#include "src/libs/keyed/format.h"
#include "tools/admin.h"

namespace admin {
namespace {

constexpr int kFileNumbers[7] = {M_FILE_MASTSKED, M_FILE_JOBS,  M_FILE_JOBSCHED,
                                 M_FILE_RESOURCES, M_FILE_PROMPTS, M_FILE_PARMS,
                                 M_FILE_CALENDARS};

using keyed::key_field_at;
using keyed::kHeaderLen;
using keyed::kIdentLen;
using keyed::kKeyEntryLen;
using keyed::kMagic;
using keyed::kMagicLen;
using keyed::kNumberLen;
using keyed::kOffApprev;
using keyed::kOffHeaderEnd;
using keyed::kOffIdent;
using keyed::kOffNalt;
using keyed::kOffVersion;
using keyed::kVersion;

// A number field of the file as the layer writes it: upper-case digits only.
bool hex_field(const std::string& s, std::size_t at, std::size_t len, long* out) {
  if (at + len > s.size()) return false;
  const int width = static_cast<int>(len);
  return keyed::is_written_hex(s.data() + at, width) && keyed::get_hex(s.data() + at, width, out);
}

struct Record {
  long pos = 0;
  int kind = -1;                // 0 master, k detail of key k, -1 no longer valid
  std::vector<long> links;
  std::string body;
};

class FileCheck {
 public:
  FileCheck(int index, std::string path, std::string name)
      : index_(index), path_(std::move(path)), name_(std::move(name)) {}

  int faults() const { return faults_; }

  // data: the file's bytes, as read under its lock.
  void run(const std::string& data) {
    if (!check_header(data)) return;
    read_records(data);
    check_masters();
    check_chains();
    check_index();
  }

  void fault(const std::string& text) {
    std::printf("%s: %s\n", name_.c_str(), text.c_str());
    ++faults_;
  }

 private:
  bool check_header(const std::string& d) {
    if (d.size() < static_cast<std::size_t>(kHeaderLen)) {
      fault("shorter than its " + std::to_string(kHeaderLen) + "-byte header");
      return false;
    }
    bool ok = true;
    if (d.compare(0, kMagicLen, kMagic) != 0) fault(std::string("header: no \"") + kMagic + "\" magic"), ok = false;
    if (d.compare(kOffVersion, kNumberLen, kVersion) > 0) fault("header: format version " + d.substr(kOffVersion, kNumberLen)), ok = false;
    long apprev = 0;
    if (!hex_field(d, kOffApprev, kNumberLen, &apprev)) fault("header: application revision is not hexadecimal"), ok = false;
    apprev_ = apprev;
    if (d.compare(kOffIdent, name_.size(), name_) != 0) fault("header: file identifier \"" + d.substr(kOffIdent, kIdentLen) + "\""), ok = false;
    const int v = apprev == 0 ? 0 : 1;
    short layout[3][3] = {};
    const int want_nalt = m_key_layout(index_, static_cast<short>(v), layout);
    long nalt = 0;
    if (!hex_field(d, kOffNalt, kNumberLen, &nalt) || nalt != want_nalt) {
      fault("header: alternate key count \"" + d.substr(kOffNalt, kNumberLen) + "\"");
      return false;
    }
    nalt_ = static_cast<int>(nalt);
    for (int k = 0; k <= nalt_; ++k) {
      for (int f = 0; f < 3; ++f) {
        long value = 0;
        if (!hex_field(d, key_field_at(k, f), kNumberLen, &value) || value != layout[k][f]) {
          fault("header: key table entry " + std::to_string(k) + " is \"" +
                d.substr(key_field_at(k, 0), kKeyEntryLen) + "\"");
          return false;
        }
        keys_[k][f] = static_cast<int>(value);
      }
    }
    if (d[kOffHeaderEnd] != '\n') fault("header: does not end in a newline"), ok = false;
    return ok;
  }

  int record_length(int k) const { return keyed::record_size(nalt_, keys_[k][0]); }

  void read_records(const std::string& d) {
    std::size_t pos = kHeaderLen;
    while (pos < d.size()) {
      const std::size_t nl = d.find('\n', pos);
      if (nl == std::string::npos) {
        fault("partial record at offset " + std::to_string(pos) + " (" +
              std::to_string(d.size() - pos) + " bytes without a line end): an interrupted write");
        break;
      }
      const std::size_t len = nl - pos + 1;
      const std::string line = d.substr(pos, len);
      Record r;
      r.pos = static_cast<long>(pos);
      int want = -1;
      r.kind = keyed::marker_kind(line.data(), line.size(), nalt_);
      if (r.kind >= 0) {
        want = record_length(r.kind);
      } else if (line.compare(0, keyed::kMarkerLen, keyed::kBlankMarker) == 0) {
        bool fits = false;
        for (int k = 0; k <= nalt_; ++k) fits = fits || static_cast<int>(len) == record_length(k);
        if (!fits) fault("record at offset " + std::to_string(pos) + ": no longer valid and of a wrong length " + std::to_string(len));
      } else {
        fault("record at offset " + std::to_string(pos) + ": unknown marker \"" + line.substr(0, keyed::kMarkerLen) + "\"");
      }
      if (want >= 0 && static_cast<int>(len) != want) {
        fault("record at offset " + std::to_string(pos) + ": length " + std::to_string(len) +
              ", expected " + std::to_string(want));
        r.kind = -1;
      }
      if (r.kind >= 0) {
        bool links_ok = true;
        for (int s = 0; s < nalt_; ++s) {
          long v = 0;
          if (!hex_field(line, keyed::link_slot_at(s), keyed::kPosDigits, &v)) links_ok = false;
          r.links.push_back(v);
        }
        if (!links_ok) {
          fault("record at offset " + std::to_string(pos) + ": link area is not hexadecimal");
          r.kind = -1;
        }
        const std::size_t link_len = static_cast<std::size_t>(keyed::link_len(nalt_));
        r.body = line.substr(link_len, len - link_len - 1);
      }
      by_pos_[r.pos] = records_.size();
      records_.push_back(std::move(r));
      pos = nl + 1;
    }
  }

  std::string master_key(const Record& r) const {
    return r.body.substr(static_cast<std::size_t>(keys_[0][1]), static_cast<std::size_t>(keys_[0][2]));
  }

  std::string display(const std::string& key) const {
    std::string s = key;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return "\"" + s + "\"";
  }

  void check_masters() {
    const int filler = index_ == M_IDX_CALENDARS ? M_CAL_FILLER
                       : apprev_ == 0            ? M_SCHED_FILLER_V0
                                                 : M_SCHED_FILLER;
    for (const Record& r : records_) {
      if (r.kind != 0) continue;
      const std::string key = master_key(r);
      if (!masters_.emplace(key, r.pos).second)
        fault("master " + display(key) + " is stored twice (offsets " +
              std::to_string(masters_[key]) + " and " + std::to_string(r.pos) + ")");
      if ((index_ == M_IDX_MASTSKED || index_ == M_IDX_CALENDARS) &&
          r.body[static_cast<std::size_t>(filler)] == M_INCOMPLETE_MARK)
        fault("master " + display(key) + " at offset " + std::to_string(r.pos) +
              " was not completely stored (an interrupted writer); rebuild removes it");
    }
  }

  void check_chains() {
    std::set<long> reached;
    for (const Record& m : records_) {
      if (m.kind != 0) continue;
      const std::string key = master_key(m);
      for (int k = 1; k <= nalt_; ++k) {
        long p = m.links[static_cast<std::size_t>(k - 1)];
        std::string prev;
        std::set<long> seen;
        for (std::size_t steps = 0; p != 0; ++steps) {
          const std::string where = "chain " + std::to_string(k) + " of master " + display(key);
          auto it = by_pos_.find(p);
          if (it == by_pos_.end()) {
            fault(where + ": link to offset " + std::to_string(p) + ", where no record starts");
            break;
          }
          const Record& d = records_[it->second];
          if (d.kind != k) {
            fault(where + ": link to offset " + std::to_string(p) + ", which is not a live detail of key " + std::to_string(k));
            break;
          }
          if (!seen.insert(p).second || steps > records_.size()) {
            fault(where + ": loops back to offset " + std::to_string(p));
            break;
          }
          if (!reached.insert(p).second) fault(where + ": reaches offset " + std::to_string(p) + ", which another chain holds");
          if (d.body.compare(static_cast<std::size_t>(keys_[0][1]), static_cast<std::size_t>(keys_[0][2]), key) != 0)
            fault(where + ": detail at offset " + std::to_string(p) + " belongs to another master");
          const std::string field = d.body.substr(static_cast<std::size_t>(keys_[k][1]), static_cast<std::size_t>(keys_[k][2]));
          if (!prev.empty() && std::strcmp(field.c_str(), prev.c_str()) < 0)
            fault(where + ": detail at offset " + std::to_string(p) + " is out of key order");
          prev = field;
          p = d.links[0];
        }
      }
    }
    for (const Record& d : records_) {
      if (d.kind > 0 && reached.count(d.pos) == 0)
        fault("detail at offset " + std::to_string(d.pos) + " belongs to no chain (an interrupted write)");
    }
  }

  void check_index() {
    const std::string key_path = path_ + keyed::kIndexSuffix;
    struct stat st {};
    if (stat(key_path.c_str(), &st) != 0) {
      fault("index " + key_path + " is missing");
      return;
    }
    if (st.st_size < 2 * BT_PAGESIZE) {
      fault("index " + key_path + " is shorter than an empty index");
      return;
    }
    bt_handle* bt = bt_open(key_path.c_str(), 0, 0600);
    if (bt == nullptr) {
      fault("index " + key_path + " cannot be read (not an index file)");
      return;
    }
    std::set<long> indexed;
    std::string prev;
    bool first = true;
    char buf[BT_MAXKEY + 1];
    // Every key takes at least nine bytes of a page: a bound for a damaged
    // sibling chain that would lead back.
    const long bound = static_cast<long>(st.st_size / 9) + 16;
    long steps = 0;
    int rc = 0;
    while (true) {
      int len = 0;
      int32_t pos = 0;
      rc = bt_traverse(bt, BT_FORWARD, buf, sizeof(buf), &len, &pos);
      if (rc != 0) break;
      if (++steps > bound) {
        fault("index: the key chain does not end");
        break;
      }
      const std::string key(buf, static_cast<std::size_t>(len));
      if (!first && key <= prev) fault("index: key " + display(key) + " is out of order");
      first = false;
      prev = key;
      auto it = masters_.find(key);
      if (it == masters_.end())
        fault("index: key " + display(key) + " names no live master record");
      else if (it->second != pos)
        fault("index: key " + display(key) + " points to offset " + std::to_string(pos) +
              ", the master is at " + std::to_string(it->second));
      indexed.insert(pos);
    }
    if (rc != BT_FORWARD && rc != 0) fault("index: " + std::string(str_bterror(bt)));
    bt_close(bt);
    for (const auto& [key, pos] : masters_)
      if (indexed.count(pos) == 0)
        fault("master " + display(key) + " at offset " + std::to_string(pos) + " is not in the index");
  }

  int index_;
  std::string path_;
  std::string name_;
  int faults_ = 0;
  long apprev_ = 0;
  int nalt_ = 0;
  int keys_[3][3] = {};
  std::vector<Record> records_;
  std::map<long, std::size_t> by_pos_;
  std::map<std::string, long> masters_;
};

using LockFn = int (*)(m_dbhandle*);
struct LockPair {
  LockFn lock;
  LockFn unlock;
};
LockPair lock_of(int index) {
  switch (index) {
    case M_IDX_MASTSKED: return {m_lock_schedules, m_unlock_schedules};
    case M_IDX_JOBS: return {m_lock_jobs, m_unlock_jobs};
    case M_IDX_JOBSCHED: return {m_lock_schedules, m_unlock_schedules};
    case M_IDX_RESOURCES: return {m_lock_resources, m_unlock_resources};
    case M_IDX_PROMPTS: return {m_lock_prompts, m_unlock_prompts};
    case M_IDX_PARMS: return {m_lock_parms, m_unlock_parms};
    default: return {m_lock_calendars, m_unlock_calendars};
  }
}

std::string db_text(m_dbhandle* h) {
  char msg[M_MSG_SIZE] = {};
  unsigned short len = 0;
  m_access_err_msg(h, msg, &len);
  return msg;
}

// The handle of check and rebuild. Unlike open_db it does not need a readable
// "mastsked" first, since a damaged file is what these commands are for; like
// it, it never waits for a lock held elsewhere. Null (reported) on refusal.
m_dbhandle* open_any_db(const char* command, const Args& args) {
  if (!args.empty()) {
    fail(std::string(command) + " takes no arguments");
    return nullptr;
  }
  m_dbhandle* h = nullptr;
  char msg[M_MSG_SIZE] = {};
  if (m_open_data_access(&h, 0, msg, 1) != 0) {
    fail(msg);
    return nullptr;
  }
  m_set_nowait(h, 1);
  // These two look at an interrupted change's journal themselves.
  m_set_pending_ok(h, 1);
  return h;
}

}  // namespace

namespace {

// After the keyed rebuild of "mastsked" or "calendars": under the file's lock,
// remove the records that an interrupted writer left half-stored, then undo an
// interrupted command from its journal, then compact what the removals left.
// A rebuild killed at any moment leaves the journal until the undo is complete,
// and the undo gives the same state when it runs again from the start, so the
// next rebuild finishes it. False (reported) on any failure.
bool finish_changes(m_dbhandle* h, int index, const char* shortname) {
  const int number = kFileNumbers[index];
  const bool schedules = index == M_IDX_MASTSKED;
  const char* noun = schedules ? "schedule" : "calendar";
  if ((schedules ? m_lock_schedules(h) : m_lock_calendars(h)) != 0) {
    fail(std::string(shortname) + ": " + db_text(h));
    return false;
  }
  bool ok = true;
  int removed = 0;
  int undone = 0;
  if (m_remove_incomplete(h, number, &removed) != 0) {
    fail(std::string(shortname) + ": " + db_text(h));
    ok = false;
  } else if (removed > 0) {
    std::printf("%s: removed %s not completely stored\n", shortname,
                count_of(removed, noun).c_str());
  }
  if (ok && m_change_pending(h, number) == M_PENDING) {
    ok = undo_change(h, number, &undone);
    if (ok)
      std::printf("%s: undid an interrupted load or delete: %s put back as before it\n",
                  shortname, count_of(undone, noun).c_str());
  }
  if (const int stray = m_remove_unfinished_journals(number); stray > 0)
    std::printf("%s: removed %s never put in force\n", shortname,
                count_of(stray, "unfinished journal file").c_str());
  if ((schedules ? m_unlock_schedules(h) : m_unlock_calendars(h)) != 0 && ok) {
    fail(std::string(shortname) + ": " + db_text(h));
    ok = false;
  }
  // Removing and undoing leave blanked records behind; a second pass compacts them.
  if ((removed > 0 || undone > 0) && m_rebuild_file(h, number) != 0) {
    fail(std::string(shortname) + ": " + db_text(h));
    ok = false;
  }
  return ok;
}

}  // namespace

int cmd_check(const Args& args) {
  m_dbhandle* h = open_any_db("check", args);
  if (h == nullptr) return 1;
  int faults = 0;
  for (int index = 0; index < 7; ++index) {
    char full[M_PATH_SIZE];
    char shortname[M_SHORTNAME_SIZE];
    get_db_filename(index, full, shortname);
    FileCheck fc(index, full, shortname);
    struct stat st {};
    if (stat(full, &st) != 0) {
      fc.fault("missing (" + std::string(full) + ")");
      ++faults;
      continue;
    }
    // Holding the file's lock keeps writers out while it is read, through
    // the handle's own descriptor. A file that the database layer cannot open
    // is still examined as it lies: this process then has no descriptor of
    // it, and so no lock on it that a read could drop.
    const LockPair lp = lock_of(index);
    std::string data;
    if (m_open_file(h, kFileNumbers[index]) != 0) {
      fc.fault(db_text(h));
      if (!read_file(full, &data)) {
        fc.fault("unreadable (" + std::string(full) + ")");
        faults += fc.faults();
        continue;
      }
      fc.run(data);
    } else if (lp.lock(h) != 0) {
      fail(std::string(shortname) + ": " + db_text(h));
      ++faults;
      continue;
    } else {
      if (m_read_raw(h, kFileNumbers[index], &data) != 0) fc.fault(db_text(h));
      else fc.run(data);
      lp.unlock(h);
    }
    faults += fc.faults();
  }
  for (int number : {M_FILE_MASTSKED, M_FILE_CALENDARS}) {
    if (m_change_pending(h, number) != M_PENDING) continue;
    const int entries = m_journal_entries(number);
    std::printf("%s: an interrupted load or delete left %s (%s); rebuild puts back the state "
                "before it\n",
                number == M_FILE_MASTSKED ? "mastsked" : "calendars",
                journal_path(number).c_str(),
                entries < 0       ? "not usable"
                : entries == 1  ? "1 entry"
                                : (std::to_string(entries) + " entries").c_str());
    ++faults;
  }
  m_close_data_access(&h);
  if (faults != 0) {
    std::printf("%s\n", count_of(faults, "fault").c_str());
    return 1;
  }
  return 0;
}

int cmd_rebuild(const Args& args) {
  m_dbhandle* h = open_any_db("rebuild", args);
  if (h == nullptr) return 1;
  int status = 0;
  bool rebuilt[7] = {true, true, true, true, true, true, true};
  for (int index = 0; index < 7; ++index) {
    char full[M_PATH_SIZE];
    char shortname[M_SHORTNAME_SIZE];
    get_db_filename(index, full, shortname);
    struct stat st {};
    if (stat(full, &st) != 0) {
      fail(std::string(shortname) + ": missing (" + full + ")");
      status = 1;
      rebuilt[index] = false;
      continue;
    }
    if (m_rebuild_file(h, kFileNumbers[index]) != 0) {
      fail(std::string(shortname) + ": " + db_text(h));
      status = 1;
      rebuilt[index] = false;
      continue;
    }
    std::printf("%s: rebuilt\n", shortname);
  }
  // Only once every file is readable again: the schedules lock needs
  // "job.sched" as well as "mastsked".
  for (int index : {M_IDX_MASTSKED, M_IDX_CALENDARS}) {
    char full[M_PATH_SIZE];
    char shortname[M_SHORTNAME_SIZE];
    get_db_filename(index, full, shortname);
    if (rebuilt[index] && !finish_changes(h, index, shortname)) status = 1;
  }
  m_close_data_access(&h);
  return status;
}

}  // namespace admin
