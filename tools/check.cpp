// check: verifies every database file and its index, one line per fault;
// rebuild: rebuilds every file and its index, removes what an interrupted
// writer left half-stored, and undoes a load or delete that was interrupted.
//
// The rules check tests are the layers' own (m_check_file, over the keyed
// layer's tarvcheck); this file opens, locks, reads and words the findings.
// check reads each file while it holds the file's lock, and it reads through
// the descriptor the database handle holds (m_read_raw): closing a second
// descriptor of a file would drop every lock this process holds on it, and a
// writer (or a rebuild) could then change the file under the check.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "src/libs/keyed/format.h"
#include "src/libs/keyed/keyed.h"
#include "tools/admin.h"

namespace admin {
namespace {

constexpr int kFileNumbers[7] = {M_FILE_MASTSKED, M_FILE_JOBS,  M_FILE_JOBSCHED,
                                 M_FILE_RESOURCES, M_FILE_PROMPTS, M_FILE_PARMS,
                                 M_FILE_CALENDARS};

std::string db_text(m_dbhandle* h) {
  char msg[M_MSG_SIZE] = {};
  unsigned short len = 0;
  m_access_err_msg(h, msg, &len);
  return msg;
}

// A key as check prints it: in quotes, without the blanks that pad it.
std::string display(std::string_view key) {
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  return "\"" + std::string(key) + "\"";
}

// The line check prints for a finding of the database layer's check.
std::string finding_text(const tarv_finding& f) {
  const std::string text(f.text);
  const std::string pos = std::to_string(f.pos);
  const std::string record = "record at offset " + pos + ": ";
  const std::string chain =
      "chain " + std::to_string(f.keyno) + " of master " + display(f.text) + ": ";
  switch (f.kind) {
    case TARV_CK_SHORT: return "shorter than its " + std::to_string(f.want) + "-byte header";
    case TARV_CK_MAGIC: return std::string("header: no \"") + keyed::kMagic + "\" magic";
    case TARV_CK_VERSION: return "header: format version " + text;
    case TARV_CK_APPREV: return "header: application revision is not hexadecimal";
    case TARV_CK_IDENT: return "header: file identifier \"" + text + "\"";
    case TARV_CK_NALT: return "header: alternate key count \"" + text + "\"";
    case TARV_CK_KEYTABLE:
      return "header: key table entry " + std::to_string(f.keyno) + " is \"" + text + "\"";
    case TARV_CK_HEADER_END: return "header: does not end in a newline";
    case TARV_CK_PARTIAL:
      return "partial record at offset " + pos + " (" + std::to_string(f.size) +
             " bytes without a line end): an interrupted write";
    case TARV_CK_BLANK_LENGTH:
      return record + "no longer valid and of a wrong length " + std::to_string(f.size);
    case TARV_CK_MARKER: return record + "unknown marker \"" + text + "\"";
    case TARV_CK_LENGTH:
      return record + "length " + std::to_string(f.size) + ", expected " + std::to_string(f.want);
    case TARV_CK_LINKS: return record + "link area is not hexadecimal";
    case TARV_CK_DUP_MASTER:
      return "master " + display(f.text) + " is stored twice (offsets " + std::to_string(f.other) +
             " and " + pos + ")";
    case M_CK_INCOMPLETE:
      return "master " + display(f.text) + " at offset " + pos +
             " was not completely stored (an interrupted writer); rebuild removes it";
    case TARV_CK_CHAIN_NOWHERE: return chain + "link to offset " + pos + ", where no record starts";
    case TARV_CK_CHAIN_NOT_DETAIL:
      return chain + "link to offset " + pos + ", which is not a live detail of key " +
             std::to_string(f.keyno);
    case TARV_CK_CHAIN_LOOP: return chain + "loops back to offset " + pos;
    case TARV_CK_CHAIN_SHARED:
      return chain + "reaches offset " + pos + ", which another chain holds";
    case TARV_CK_CHAIN_OTHER_MASTER:
      return chain + "detail at offset " + pos + " belongs to another master";
    case TARV_CK_CHAIN_ORDER: return chain + "detail at offset " + pos + " is out of key order";
    case TARV_CK_UNCHAINED:
      return "detail at offset " + pos + " belongs to no chain (an interrupted write)";
    case TARV_CK_INDEX_MISSING: return "index " + text + " is missing";
    case TARV_CK_INDEX_SHORT: return "index " + text + " is shorter than an empty index";
    case TARV_CK_INDEX_UNREADABLE: return "index " + text + " cannot be read (not an index file)";
    case TARV_CK_INDEX_ENDLESS: return "index: the key chain does not end";
    case TARV_CK_INDEX_ORDER: return "index: key " + display(f.text) + " is out of order";
    case TARV_CK_INDEX_NO_MASTER:
      return "index: key " + display(f.text) + " names no live master record";
    case TARV_CK_INDEX_WRONG_POS:
      return "index: key " + display(f.text) + " points to offset " + pos + ", the master is at " +
             std::to_string(f.other);
    case TARV_CK_INDEX_ERROR: return "index: " + text;
    case TARV_CK_NOT_INDEXED:
      return "master " + display(f.text) + " at offset " + pos + " is not in the index";
  }
  return "record at offset " + pos + ": damaged";
}

// The faults of one file, printed as they are found, one line each.
class FileReport {
 public:
  explicit FileReport(std::string name) : name_(std::move(name)) {}

  int faults() const { return faults_; }

  void fault(const std::string& text) {
    std::printf("%s: %s\n", name_.c_str(), text.c_str());
    ++faults_;
  }

  // data: the file's bytes, as read under its lock.
  void run(m_dbhandle* h, int file_number, const std::string& data) {
    const auto word = [this](const tarv_finding& f) { fault(finding_text(f)); };
    if (m_check_file(h, file_number, data, word) != 0) fault(db_text(h));
  }

 private:
  std::string name_;
  int faults_ = 0;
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
    FileReport fc(shortname);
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
      fc.run(h, kFileNumbers[index], data);
    } else if (lp.lock(h) != 0) {
      fail(std::string(shortname) + ": " + db_text(h));
      ++faults;
      continue;
    } else {
      if (m_read_raw(h, kFileNumbers[index], &data) != 0) fc.fault(db_text(h));
      else fc.run(h, kFileNumbers[index], data);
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
