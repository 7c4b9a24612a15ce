// Checking a keyed data file and its index (tarvcheck): every rule of the
// format that open, read, write and rebuild rely on, tested on the file's
// bytes as they lie, and every finding handed to the caller with the record
// position or field it is about. Nothing here trusts the file: a header that
// does not give a layout stops the check before the records, a record is
// taken as a master or a detail only when its marker, length and link area
// make one, every walk along a chain stops at a position already met or after
// as many steps as the file has records, and the walk of the index after as
// many keys as its size has room for.
//
// The findings come in one fixed order -- header, records in file order,
// masters, chains, index -- so that a report made from them reads the same
// on every run over the same damage.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/libs/keyed/keyed_int.h"

namespace keyed {
namespace {

// A number field of the file as the layer writes it: upper-case digits only.
bool hex_field(std::string_view s, std::size_t at, std::size_t len, long* out) {
  if (at + len > s.size()) return false;
  const int width = static_cast<int>(len);
  return is_written_hex(s.data() + at, width) && get_hex(s.data() + at, width, out);
}

// s.substr that never throws: what lies of [at, at + len) inside s.
std::string_view part(std::string_view s, std::size_t at, std::size_t len) {
  if (at > s.size()) return {};
  return s.substr(at, len);
}

struct Record {
  long pos = 0;
  int kind = -1;  // 0 master, k detail of key k, -1 no longer valid
  std::vector<long> links;
  std::string_view body;
};

class Check {
 public:
  Check(const char* path, std::string_view data, const tarv_expected& expected,
        const tarv_findfn& fn)
      : path_(path), d_(data), expected_(expected), fn_(fn) {}

  void run() {
    if (!check_header()) return;
    read_records();
    check_masters();
    check_chains();
    check_index();
  }

 private:
  void report(int kind, long pos = -1, std::string_view text = {}, long other = -1, long size = 0,
              long want = 0, int keyno = 0) {
    tarv_finding f;
    f.kind = kind;
    f.pos = pos;
    f.other = other;
    f.size = size;
    f.want = want;
    f.keyno = keyno;
    f.page = page_;
    f.text = text;
    fn_(f);
  }

  // False when the header gives no layout to read the records with.
  bool check_header() {
    if (d_.size() < static_cast<std::size_t>(kHeaderLen)) {
      report(TARV_CK_SHORT, -1, {}, -1, static_cast<long>(d_.size()), kHeaderLen);
      return false;
    }
    bool ok = true;
    if (d_.compare(0, kMagicLen, kMagic) != 0)
      report(TARV_CK_MAGIC, -1, d_.substr(0, kMagicLen)), ok = false;
    if (d_.compare(kOffVersion, kNumberLen, kVersion) > 0)
      report(TARV_CK_VERSION, -1, d_.substr(kOffVersion, kNumberLen)), ok = false;
    long apprev = 0;
    if (!hex_field(d_, kOffApprev, kNumberLen, &apprev))
      report(TARV_CK_APPREV, -1, d_.substr(kOffApprev, kNumberLen)), ok = false;
    apprev_ = static_cast<int>(apprev);
    const std::string_view ident = expected_.ident != nullptr ? expected_.ident : "";
    if (d_.compare(kOffIdent, ident.size(), ident) != 0)
      report(TARV_CK_IDENT, -1, d_.substr(kOffIdent, kIdentLen)), ok = false;
    tarv_keydesc layout[1 + TARV_MAXALT] = {};
    const int want_nalt = expected_.layout ? expected_.layout(apprev_, layout) : -1;
    long nalt = 0;
    if (!hex_field(d_, kOffNalt, kNumberLen, &nalt) || nalt != want_nalt) {
      report(TARV_CK_NALT, -1, d_.substr(kOffNalt, kNumberLen));
      return false;
    }
    nalt_ = static_cast<int>(nalt);
    for (int k = 0; k <= nalt_; ++k) {
      const long want[3] = {layout[k].reclen, layout[k].keyoff, layout[k].keylen};
      for (int f = 0; f < 3; ++f) {
        long value = 0;
        if (!hex_field(d_, key_field_at(k, f), kNumberLen, &value) || value != want[f]) {
          report(TARV_CK_KEYTABLE, -1, d_.substr(key_field_at(k, 0), kKeyEntryLen), -1, 0, 0, k);
          return false;
        }
      }
      keys_[k] = layout[k];
    }
    if (d_[kOffHeaderEnd] != '\n') report(TARV_CK_HEADER_END), ok = false;
    return ok;
  }

  int record_length(int k) const { return record_size(nalt_, keys_[k].reclen); }

  void read_records() {
    std::size_t pos = kHeaderLen;
    while (pos < d_.size()) {
      const std::size_t nl = d_.find('\n', pos);
      if (nl == std::string_view::npos) {
        report(TARV_CK_PARTIAL, static_cast<long>(pos), {}, -1, static_cast<long>(d_.size() - pos));
        break;
      }
      const std::size_t len = nl - pos + 1;
      const std::string_view line = d_.substr(pos, len);
      const long at = static_cast<long>(pos);
      Record r;
      r.pos = at;
      int want = -1;
      r.kind = marker_kind(line.data(), line.size(), nalt_);
      if (r.kind >= 0) {
        want = record_length(r.kind);
      } else if (line.compare(0, kMarkerLen, kBlankMarker) == 0) {
        bool fits = false;
        for (int k = 0; k <= nalt_; ++k) fits = fits || static_cast<int>(len) == record_length(k);
        if (!fits) report(TARV_CK_BLANK_LENGTH, at, {}, -1, static_cast<long>(len));
      } else {
        report(TARV_CK_MARKER, at, line.substr(0, kMarkerLen));
      }
      if (want >= 0 && static_cast<int>(len) != want) {
        report(TARV_CK_LENGTH, at, {}, -1, static_cast<long>(len), want);
        r.kind = -1;
      }
      if (r.kind >= 0) {
        bool links_ok = true;
        for (int s = 0; s < nalt_; ++s) {
          long v = 0;
          if (!hex_field(line, link_slot_at(s), kPosDigits, &v)) links_ok = false;
          r.links.push_back(v);
        }
        if (!links_ok) {
          report(TARV_CK_LINKS, at);
          r.kind = -1;
        }
        const std::size_t links = static_cast<std::size_t>(link_len(nalt_));
        r.body = line.substr(links, len - links - 1);
      }
      by_pos_[r.pos] = records_.size();
      records_.push_back(std::move(r));
      pos = nl + 1;
    }
  }

  // Key k's field of a record's body (the master key for k = 0).
  std::string_view field_of(const Record& r, int k) const {
    return part(r.body, static_cast<std::size_t>(keys_[k].keyoff),
                static_cast<std::size_t>(keys_[k].keylen));
  }

  void check_masters() {
    for (const Record& r : records_) {
      if (r.kind != 0) continue;
      const std::string_view key = field_of(r, 0);
      const auto [it, fresh] = masters_.emplace(std::string(key), r.pos);
      if (!fresh) report(TARV_CK_DUP_MASTER, r.pos, key, it->second);
      if (expected_.master) expected_.master(r.pos, apprev_, key, r.body);
    }
  }

  void check_chains() {
    std::set<long> reached;
    for (const Record& m : records_) {
      if (m.kind != 0) continue;
      const std::string_view key = field_of(m, 0);
      for (int k = 1; k <= nalt_; ++k) {
        long p = m.links[static_cast<std::size_t>(k - 1)];
        std::string prev;
        std::set<long> seen;
        for (std::size_t steps = 0; p != 0; ++steps) {
          auto it = by_pos_.find(p);
          if (it == by_pos_.end()) {
            report(TARV_CK_CHAIN_NOWHERE, p, key, m.pos, 0, 0, k);
            break;
          }
          const Record& d = records_[it->second];
          if (d.kind != k) {
            report(TARV_CK_CHAIN_NOT_DETAIL, p, key, m.pos, 0, 0, k);
            break;
          }
          if (!seen.insert(p).second || steps > records_.size()) {
            report(TARV_CK_CHAIN_LOOP, p, key, m.pos, 0, 0, k);
            break;
          }
          if (!reached.insert(p).second) report(TARV_CK_CHAIN_SHARED, p, key, m.pos, 0, 0, k);
          if (field_of(d, 0) != key) report(TARV_CK_CHAIN_OTHER_MASTER, p, key, m.pos, 0, 0, k);
          // Compared as the reader compares keys along a chain: up to a NUL.
          const std::string field(field_of(d, k));
          if (!prev.empty() && std::strcmp(field.c_str(), prev.c_str()) < 0)
            report(TARV_CK_CHAIN_ORDER, p, key, m.pos, 0, 0, k);
          prev = field;
          p = d.links[0];
        }
      }
    }
    for (const Record& d : records_) {
      if (d.kind > 0 && reached.count(d.pos) == 0)
        report(TARV_CK_UNCHAINED, d.pos, {}, -1, 0, 0, d.kind);
    }
  }

  void check_index() {
    const std::string key_path = std::string(path_) + kIndexSuffix;
    struct stat st {};
    if (stat(key_path.c_str(), &st) != 0) {
      report(TARV_CK_INDEX_MISSING, -1, key_path);
      return;
    }
    if (st.st_size < 2 * BT_PAGESIZE) {
      report(TARV_CK_INDEX_SHORT, -1, key_path, -1, static_cast<long>(st.st_size), 2 * BT_PAGESIZE);
      return;
    }
    bt_handle* bt = bt_open(key_path.c_str(), 0, 0600);
    if (bt == nullptr) {
      report(TARV_CK_INDEX_UNREADABLE, -1, key_path);
      return;
    }
    std::set<long> indexed;
    std::string prev;
    bool first = true;
    std::vector<char> buf(BT_MAXKEY + 1);
    // Every key takes at least nine bytes of a page: a bound for a damaged
    // sibling chain that would lead back.
    const long bound = static_cast<long>(st.st_size / 9) + 16;
    long steps = 0;
    int rc = 0;
    while (true) {
      int len = 0;
      int32_t pos = 0;
      rc = bt_traverse(bt, BT_FORWARD, buf.data(), static_cast<int>(buf.size()), &len, &pos);
      if (rc != 0) break;
      page_ = bt_current_page(bt);
      if (++steps > bound) {
        report(TARV_CK_INDEX_ENDLESS);
        break;
      }
      const std::string key(buf.data(), static_cast<std::size_t>(len));
      if (!first && key <= prev) report(TARV_CK_INDEX_ORDER, pos, key);
      first = false;
      prev = key;
      auto it = masters_.find(key);
      if (it == masters_.end())
        report(TARV_CK_INDEX_NO_MASTER, pos, key);
      else if (it->second != pos)
        report(TARV_CK_INDEX_WRONG_POS, pos, key, it->second);
      indexed.insert(pos);
    }
    page_ = -1;
    if (rc != BT_FORWARD && rc != 0) report(TARV_CK_INDEX_ERROR, -1, str_bterror(bt));
    bt_close(bt);
    for (const auto& [key, pos] : masters_)
      if (indexed.count(pos) == 0) report(TARV_CK_NOT_INDEXED, pos, key);
  }

  const char* path_;
  std::string_view d_;
  const tarv_expected& expected_;
  const tarv_findfn& fn_;
  long page_ = -1;  // the index page of the key being looked at
  int apprev_ = 0;
  int nalt_ = 0;
  tarv_keydesc keys_[1 + TARV_MAXALT] = {};
  std::vector<Record> records_;
  std::map<long, std::size_t> by_pos_;
  std::map<std::string, long> masters_;
};

}  // namespace
}  // namespace keyed

int tarvcheck(const char* path, std::string_view data, const tarv_expected& expected,
              const tarv_findfn& fn) {
  if (path == nullptr || !fn) return TARV_ENODESC;
  try {
    keyed::Check(path, data, expected, fn).run();
  } catch (const std::bad_alloc&) {
    return TARV_ENOMEM;
  }
  return TARV_OK;
}
