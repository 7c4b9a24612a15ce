// Schedule records of "mastsked": the master record of each schedule (its
// workstation and name as the key) and its definition lines as detail records
// below it, with the continuation convention's writer side (split_line) next
// to the readers that join what it cut.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <algorithm>
#include <string_view>
#include <vector>

#include "src/libs/db/db_int.h"
#include "src/libs/keyed/format.h"
#include "utils/src/libs/text/text.h"

using namespace db;

void sched_i_2_sched_e(const char* stored, m_sched_rec* rec, short version) {
  if (stored == nullptr || rec == nullptr) return;
  if (version == 0) {
    std::memset(rec, ' ', offsetof(m_sched_rec, date));
    std::memcpy(rec->cpu, stored + 0, 8);
    std::memcpy(rec->sched, stored + 8, 8);
    std::memcpy(rec->text, stored + 16, 8);
    std::memcpy(rec->field_a, stored + 24, 8);
    std::memcpy(rec->field_b, stored + 32, 8);
    rec->date = stored_to_date(stored + 40, 0);
    return;
  }
  std::memcpy(rec->cpu, stored + 0, 16);
  std::memcpy(rec->sched, stored + 16, 16);
  std::memcpy(rec->text, stored + 32, 47);
  rec->flag = version == 1 ? stored[79] : ' ';
  std::memcpy(rec->field_a, stored + 80, 8);
  std::memcpy(rec->field_b, stored + 88, 8);
  rec->date = stored_to_date(stored + 96, version);
}

void sched_e_2_sched_i(const m_sched_rec* rec, char* stored, short version) {
  if (stored == nullptr || rec == nullptr) return;
  if (version == 0) {
    std::memset(stored, ' ', M_SCHED_LEN_V0);
    std::memcpy(stored + 0, rec->cpu, 8);
    std::memcpy(stored + 8, rec->sched, 8);
    std::memcpy(stored + 16, rec->text, 8);
    std::memcpy(stored + 24, rec->field_a, 8);
    std::memcpy(stored + 32, rec->field_b, 8);
    date_to_stored(rec->date, 0, stored + 40);
    return;
  }
  std::memset(stored, ' ', M_SCHED_LEN);
  std::memcpy(stored + 0, rec->cpu, 16);
  std::memcpy(stored + 16, rec->sched, 16);
  std::memcpy(stored + 32, rec->text, 47);
  stored[79] = rec->flag;
  std::memcpy(stored + 80, rec->field_a, 8);
  std::memcpy(stored + 88, rec->field_b, 8);
  date_to_stored(rec->date, version, stored + 96);
}

namespace {

int match_fields(const char* key, const char* pattern, int key_len, int width) {
  if (key == nullptr || pattern == nullptr) return 0;
  if (key_len > 0 && key_len < 2 * width) return 0;
  const char* sep = std::strchr(pattern, M_KEY_SEP);
  const int cpu_len = sep ? static_cast<int>(sep - pattern) : static_cast<int>(std::strlen(pattern));
  const char* sched = sep ? sep + 1 : "";
  return c_patternmatch(key, pattern, width, cpu_len) &&
         c_patternmatch(key + width, sched, width, static_cast<int>(std::strlen(sched)));
}

}  // namespace

int match_2_fields(const char* key, const char* pattern, int key_len, int) {
  return match_fields(key, pattern, key_len, 8);
}

int match_exp_cpu_sched(const char* key, const char* pattern, int key_len, int) {
  return match_fields(key, pattern, key_len, 16);
}

namespace {

// WS#NAME of a stored schedule master record with names of width w.
std::string sched_display(const char* stored, int w) {
  std::string name(field_view(stored, w));
  name += '#';
  name += field_view(stored + w, w);
  return name;
}

// "mastsked" as a reader finds it: its control area, database version and
// the width of the two names in its keys.
struct Masters {
  tarv_ca* ca = nullptr;
  short version = 0;
  int w = 0;
};

// The start of every read of schedules: the handle checked, the caller's
// arguments given (7 otherwise), "mastsked" opened and the last code cleared.
int open_masters(m_dbhandle* h, bool args_given, Masters* m) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (!args_given) return set_code(h, M_NOTFOUND);
  int rc;
  m->ca = need_file(h, M_IDX_MASTSKED, &rc);
  if (m->ca == nullptr) return rc;
  clear(h);
  m->version = static_cast<short>(tarvapprev(m->ca));
  m->w = m_name_width(m->version);
  return M_OK;
}

// The start of a read of a master record that moves the current record:
// as open_masters, and the remembered key forgotten.
int begin_master_read(m_dbhandle* h, bool args_given, Masters* m) {
  if (const int rc = open_masters(h, args_given, m); rc != 0) return rc;
  remembered_of(h, M_IDX_MASTSKED)[0] = '\0';
  return M_OK;
}

// The named schedule's master record into buf: 0, 7 none, 14.
int read_master(m_dbhandle* h, const Masters& m, const char* cpu, const char* sched, char* buf) {
  const int r = tarvread(m.ca, buf, TARV_EQUAL, make_2_key(m.w, cpu, m.w, sched), 0, nullptr);
  if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
  if (r != 0) return keyed_fail(h, m.ca, r);
  return M_OK;
}

// The end of every read of a master record: rec receives it (a walk can
// re-position from it even when it is refused), a half-stored one is refused
// with 13, a whole one becomes the remembered one. No mark seen here is a
// writer's at work: without the lock each read waits for a writer to finish.
int take_master(m_dbhandle* h, const Masters& m, const char* buf, m_sched_rec* rec) {
  sched_i_2_sched_e(buf, rec, m.version);
  if (is_marked(buf, M_IDX_MASTSKED, m.version)) return incomplete(h, sched_display(buf, m.w));
  remember_key(remembered_of(h, M_IDX_MASTSKED), m.w, buf, m.w, buf + m.w);
  return M_OK;
}

}  // namespace

int m_find_schedules(m_dbhandle* h, const char* cpu_pattern, const char* sched_pattern,
                     int* cursor, m_sched_rec* rec) {
  Masters m;
  if (const int rc = begin_master_read(h, cursor != nullptr && rec != nullptr, &m); rc != 0)
    return rc;
  std::string pattern = cpu_pattern != nullptr ? cpu_pattern : "";
  pattern += M_KEY_SEP;
  pattern += sched_pattern != nullptr ? sched_pattern : "";
  char buf[kMaxRecord];
  const std::string start = make_2_key(m.w, rec->cpu, m.w, rec->sched);
  if (const int r = walk_step(h, m.ca, pattern.c_str(), start.c_str(), cursor, buf); r != 0)
    return r;
  return take_master(h, m, buf, rec);
}

int m_read_sched_info(m_dbhandle* h, const char* cpu, const char* sched, m_sched_rec* rec) {
  Masters m;
  if (const int rc = begin_master_read(h, rec != nullptr, &m); rc != 0) return rc;
  char buf[kMaxRecord];
  if (const int rc = read_master(h, m, cpu, sched, buf); rc != 0) return rc;
  return take_master(h, m, buf, rec);
}

int m_read_schedule(m_dbhandle* h, const char* cpu, const char* sched, char* line,
                    int* cursor) {
  if (line != nullptr) line[0] = '\0';
  Masters m;
  if (const int rc = open_masters(h, cursor != nullptr && line != nullptr, &m); rc != 0)
    return rc;
  char buf[kMaxRecord];
  int mode = TARV_NEXT;
  if (*cursor == 0) {
    *cursor = 1;
    mode = TARV_FIRST;
    char* remembered = remembered_of(h, M_IDX_MASTSKED);
    if (!same_key(cpu, sched, remembered)) {
      remembered[0] = '\0';
      if (const int rc = read_master(h, m, cpu, sched, buf); rc != 0) return rc;
      if (is_marked(buf, M_IDX_MASTSKED, m.version)) {
        // The cursor stays at the start: every later call refuses as well.
        *cursor = 0;
        return incomplete(h, sched_display(buf, m.w));
      }
    }
  }
  const int r = tarvread(m.ca, buf, mode, nullptr, 1, nullptr);
  if (r == TARV_ENOTFOUND) return set_code(h, M_END);
  if (r != 0) return keyed_fail(h, m.ca, r);
  pac_to_str(line, M_LINE_SIZE, buf + 2 * m.w + 6, M_LINE_WIDTH);
  return M_OK;
}

namespace {

// The writer's side of the continuation convention (m_line_continues): while
// the rest of a definition line would not be read back as it is (longer than
// a stored line, or a piece that reads as continued), store its next
// M_PIECE_LEN - 1 characters and a backslash. Trailing white space never
// comes back from a stored line, so it is dropped first: "...\\ " must not be
// read back as a continuation.
void split_line(std::string_view text, std::vector<std::string>* out) {
  constexpr std::size_t kText = M_PIECE_LEN - 1;
  text = field_view(text.data(), static_cast<int>(text.size()));
  while (text.size() > static_cast<std::size_t>(M_LINE_WIDTH) || m_line_continues(text)) {
    std::string piece(text.substr(0, kText));
    piece += '\\';
    out->push_back(std::move(piece));
    text.remove_prefix(kText);
  }
  out->emplace_back(text);
}

}  // namespace

int m_read_schedule_text(m_dbhandle* h, const char* cpu, const char* sched,
                         std::vector<std::string>* lines) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (lines == nullptr) return set_code(h, M_NOTFOUND);
  char piece[M_LINE_SIZE];
  int cursor = 0;
  bool ends = true;
  std::string joined;
  int rc;
  while ((rc = m_read_schedule_piece(h, cpu, sched, piece, &cursor, &ends)) == 0) {
    joined += piece;
    if (!ends) continue;
    lines->push_back(std::move(joined));
    joined.clear();
  }
  // A last piece that says it continues still ends the text.
  if (!joined.empty()) lines->push_back(std::move(joined));
  return rc == M_END ? set_code(h, M_OK) : rc;
}

int m_write_schedule(m_dbhandle* h, const m_sched_rec* rec, std::span<const std::string> lines) {
  if (const int rc = handle_code(h); rc != 0) return rc;
  if (rec == nullptr) return set_code(h, M_NOTFOUND);
  std::vector<std::string> pieces;
  for (const std::string& l : lines) split_line(l, &pieces);
  if (pieces.size() > 32767) {
    h->result = EFBIG;
    return set_code(h, M_TEXTFILE);
  }
  return change_file(h, M_IDX_MASTSKED, [&](tarv_ca* ca) -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    const int w = m_name_width(version);
    const int filler = filler_of(M_IDX_MASTSKED, version);
    const std::string key = make_2_key(w, rec->cpu, w, rec->sched);
    char buf[kMaxRecord];
    int r = replace_prepare(ca, key, filler, buf);
    if (r != 0) return keyed_fail(h, ca, r);

    char master[kMaxRecord];
    sched_e_2_sched_i(rec, master, version);
    master[filler] = M_INCOMPLETE_MARK;
    r = tarvwrite(ca, master, 0);
    if (r == 0) r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r != 0) return keyed_fail(h, ca, r);

    const int linelen = version == 0 ? M_LINE_LEN_V0 : M_LINE_LEN;
    char detail[kMaxRecord];
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      std::memset(detail, ' ', static_cast<std::size_t>(linelen));
      std::memcpy(detail, key.data(), static_cast<std::size_t>(2 * w));
      char number[16];
      std::snprintf(number, sizeof(number), "%6hd", static_cast<short>(n));
      std::memcpy(detail + 2 * w, number, M_LINE_NO_WIDTH);
      str_to_pac(detail + 2 * w + M_LINE_NO_WIDTH, M_LINE_WIDTH, pieces[n]);
      r = tarvwrite(ca, detail, 1);
      if (r != 0) return keyed_fail(h, ca, r);
    }
    // The master is made whole last, so a writer killed before this point
    // leaves a mark that check reports and a rebuild clears.
    master[filler] = ' ';
    r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r == 0) r = tarvrewrite(ca, master, 0);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}

int m_delete_schedule(m_dbhandle* h, const char* cpu, const char* sched) {
  return change_file(h, M_IDX_MASTSKED, [&](tarv_ca* ca) -> int {
    const short version = static_cast<short>(tarvapprev(ca));
    const int w = m_name_width(version);
    const std::string key = make_2_key(w, cpu, w, sched);
    char buf[kMaxRecord];
    int r = tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr);
    if (r == TARV_ENOTFOUND) return set_code(h, M_NOTFOUND);
    if (r == 0) r = replace_prepare(ca, key, filler_of(M_IDX_MASTSKED, version), buf);
    if (r != 0) return keyed_fail(h, ca, r);
    return M_OK;
  });
}


// ---- The nightly walk ----

namespace {

// A schedule met in the file whose chain is still being read: the position
// its next detail must have, and its text so far.
struct OpenChain {
  m_scanned_sched found{};
  std::string key;
  std::string text;
  bool continues = false;  // the last piece was a continuation piece
};

// Chains read at once; more (a file whose records of several schedules lie
// interleaved) and the oldest is handed out as not whole.
constexpr std::size_t kOpenChainsMax = 64;

}  // namespace

int m_scan_schedules(m_dbhandle* h, const m_sched_scanfn& fn) {
  Masters m;
  if (const int rc = open_masters(h, static_cast<bool>(fn), &m); rc != 0) return rc;
  const int nalt = tarv_nalt(m.ca);
  const tarv_keydesc* k0 = tarv_key(m.ca, 0);
  if (nalt < 1 || k0 == nullptr) return set_code(h, M_NOTFOUND);
  const int links = keyed::link_len(nalt);
  const int keyoff = k0->keyoff;
  const int keylen = k0->keylen;
  // Waiting chains by the position of the detail each waits for, and those
  // positions in the order the chains were opened.
  std::unordered_map<long, OpenChain> waiting;
  std::vector<long> opened;
  int stopped = 0;
  auto hand_out = [&](OpenChain& c) {
    c.found.key = c.key.data();
    c.found.key_len = static_cast<int>(c.key.size());
    c.found.text = c.text;
    c.found.text_buffer = &c.text;
    stopped = fn(c.found);
    return stopped != 0 ? -1 : 0;
  };
  auto unwait = [&](long at) {
    auto o = std::find(opened.begin(), opened.end(), at);
    if (o != opened.end()) opened.erase(o);
  };
  auto not_whole = [&](OpenChain& c) {
    c.found.text_whole = false;
    c.found.has_lines = false;
    c.text.clear();
    return hand_out(c);
  };
  auto give_up_oldest = [&]() -> int {
    const long at = opened.front();
    opened.erase(opened.begin());
    auto it = waiting.find(at);
    OpenChain c = std::move(it->second);
    waiting.erase(it);
    return not_whole(c);
  };
  const int rc = tarvscan(m.ca, [&](long pos, int kind, const char* rec, int size) -> int {
    const char* body = rec + links;
    if (kind == 0) {
      if (size < links + keyoff + keylen || size <= links + filler_of(M_IDX_MASTSKED, m.version))
        return 0;
      OpenChain c;
      c.found.pos = pos;
      c.found.marked = is_marked(body, M_IDX_MASTSKED, m.version);
      c.found.text_whole = true;
      c.key.assign(body + keyoff, static_cast<std::size_t>(keylen));
      const long head = keyed::extract_recpos(rec + keyed::link_slot_at(0));
      if (head == 0) return hand_out(c);
      // Only a chain that leads on through the file can be read in its
      // order; any other is left to the reader that follows links.
      if (head < 0 || head <= pos || waiting.count(head) != 0) return not_whole(c);
      if (waiting.size() >= kOpenChainsMax) {
        if (give_up_oldest() != 0) return -1;
      }
      opened.push_back(head);
      waiting.emplace(head, std::move(c));
      return 0;
    }
    if (kind != 1) return 0;
    auto it = waiting.find(pos);
    if (it == waiting.end()) return 0;
    OpenChain c = std::move(it->second);
    waiting.erase(it);
    const long next = keyed::extract_recpos(rec + keyed::link_slot_at(0));
    // A detail of another master on the chain is damage: the chain reader
    // refuses it, so the text is left to it.
    const bool ours = size >= links + 2 * m.w + 6 + M_LINE_WIDTH &&
                      std::memcmp(body + keyoff, c.key.data(), static_cast<std::size_t>(keylen)) == 0;
    if (!ours || next < 0 || (next != 0 && (next <= pos || waiting.count(next) != 0))) {
      unwait(pos);
      return not_whole(c);
    }
    // The piece as m_read_schedule_piece gives it.
    char piece[M_LINE_SIZE];
    pac_to_str(piece, sizeof piece, body + 2 * m.w + 6, M_LINE_WIDTH);
    std::size_t len = strnlen(piece, sizeof piece);
    const bool continues = m_line_continues(std::string_view(piece, len));
    if (continues) --len;
    if (c.found.has_lines && !c.continues) c.text += '\n';
    c.text.append(piece, len);
    c.found.has_lines = true;
    c.continues = continues;
    if (next == 0) {
      unwait(pos);
      return hand_out(c);
    }
    *std::find(opened.begin(), opened.end(), pos) = next;
    waiting.emplace(next, std::move(c));
    return 0;
  });
  if (rc == -1) return stopped;
  if (rc != 0) return keyed_fail(h, m.ca, rc);
  // Chains that lead past the end of the file, or to something that is not
  // their detail.
  while (!opened.empty()) {
    if (give_up_oldest() != 0) return stopped;
  }
  return set_code(h, M_OK);
}

int m_index_schedules(m_dbhandle* h, const m_sched_keyfn& fn) {
  Masters m;
  if (const int rc = begin_master_read(h, static_cast<bool>(fn), &m); rc != 0) return rc;
  int stopped = 0;
  const int rc = tarvkeys(m.ca, [&](const char* key, int len, long pos) {
    stopped = fn(key, len, pos);
    return stopped != 0 ? -1 : 0;
  });
  if (rc == -1) return stopped;
  if (rc != 0) return keyed_fail(h, m.ca, rc);
  return set_code(h, M_OK);
}
