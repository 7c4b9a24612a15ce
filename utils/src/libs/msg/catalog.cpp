// Catalog files: finding one through the locale search path, loading it into
// the process-wide cache, and looking up texts by set and message number.
//
// File layout, all numbers 32-bit big-endian, offsets from the start of the file:
//   header (28 bytes): magic "*nazgul*", major version (1), minor version,
//     flags, number of set records, offset of the first set record
//   set record (28 bytes): set number, offset of the next set record, offset of
//     the message records, offset of the text data, length of the text data,
//     number of message records, invalid flag
//   message record (12 bytes): message number, offset of the text within the
//     set's text data, invalid flag
// Texts are NUL-terminated UTF-8. Sets and messages are in ascending order.
//
// Nothing read from a file is trusted: every offset and length is checked
// against the file's size before use, the set chain is followed at most as
// many times as set records fit in the file, and a set whose records are out of
// order or point outside the file simply yields no texts.
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kMagic[8] = {'*', 'n', 'a', 'z', 'g', 'u', 'l', '*'};
constexpr int kHeaderSize = 28;
constexpr int kSetRecordSize = 28;
constexpr int kMessageRecordSize = 12;
constexpr std::size_t kInitialCacheSize = 10;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

struct CatMessage {
  std::uint32_t number;
  std::string utf8;
  std::string local;
};

struct CatSet {
  std::uint32_t number = 0;
  std::uint32_t msg_offset = 0;
  std::uint32_t text_offset = 0;
  std::uint32_t text_length = 0;
  std::uint32_t msg_count = 0;
  bool loaded = false;
  std::vector<CatMessage> messages;
};

struct Catalog {
  std::string file_name;
  int fd = -1;
  std::uint64_t file_size = 0;
  std::vector<CatSet> sets;
  ~Catalog() {
    if (fd >= 0) close(fd);
  }
};

struct CacheEntry {
  std::unique_ptr<Catalog> cat;
  std::uint64_t stamp = 0;
  int users = 0;  // open handles; 0 means the slot may be reused
};

std::vector<CacheEntry> g_cache;
std::uint64_t g_clock = 0;
std::string g_converted;  // result of the last conversion into a foreign code set

bool read_at(int fd, std::uint64_t offset, void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += std::uint64_t(n);
    len -= std::size_t(n);
  }
  return true;
}

int find_in_cache(const std::string& file_name) {
  for (std::size_t i = 0; i < g_cache.size(); ++i) {
    if (g_cache[i].cat && g_cache[i].cat->file_name == file_name) return int(i);
  }
  return -1;
}

// Reads the header and the set chain. A corrupt file leaves errno at EINVAL so
// that the complaint of the last candidate says something sensible.
std::unique_ptr<Catalog> read_catalog(const std::string& file_name) {
  int fd = open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto cat = std::make_unique<Catalog>();
  cat->file_name = file_name;
  cat->fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  cat->file_size = std::uint64_t(st.st_size);
  unsigned char hdr[kHeaderSize];
  if (!read_at(fd, 0, hdr, sizeof hdr) || std::memcmp(hdr, kMagic, sizeof kMagic) != 0 ||
      be32(hdr + 8) != 1) {
    errno = EINVAL;
    return nullptr;
  }
  std::uint32_t want = be32(hdr + 20);
  std::uint64_t max_records = cat->file_size / kSetRecordSize;
  if (want < 1 || want > max_records) {
    errno = EINVAL;
    return nullptr;
  }
  std::uint64_t offset = be32(hdr + 24);
  std::uint64_t visited = 0;
  while (cat->sets.size() < want) {
    if (++visited > max_records || offset + kSetRecordSize > cat->file_size) {
      errno = EINVAL;
      return nullptr;
    }
    unsigned char rec[kSetRecordSize];
    if (!read_at(fd, offset, rec, sizeof rec)) {
      errno = EINVAL;
      return nullptr;
    }
    if (be32(rec + 24) == 0) {
      CatSet s;
      s.number = be32(rec);
      s.msg_offset = be32(rec + 8);
      s.text_offset = be32(rec + 12);
      s.text_length = be32(rec + 16);
      s.msg_count = be32(rec + 20);
      // The lookup bisects, so the sets must ascend; a file that breaks this
      // would find some messages and silently miss others.
      if (!cat->sets.empty() && s.number <= cat->sets.back().number) {
        errno = EINVAL;
        return nullptr;
      }
      cat->sets.push_back(std::move(s));
    }
    offset = be32(rec + 4);
  }
  return cat;
}

// loadCat: the cached catalog of file_name, or a newly read one entered in
// the cache. Returns the slot, or -1.
int loadCat(const std::string& file_name) {
  int slot = find_in_cache(file_name);
  if (slot >= 0) {
    g_cache[std::size_t(slot)].users++;
    g_cache[std::size_t(slot)].stamp = ++g_clock;
    return slot;
  }
  std::unique_ptr<Catalog> cat = read_catalog(file_name);
  if (!cat) return -1;
  int free_slot = -1;
  for (std::size_t i = 0; i < g_cache.size() && free_slot < 0; ++i) {
    if (!g_cache[i].cat) free_slot = int(i);
  }
  if (free_slot < 0) {
    // Reuse the least recently used catalog that nobody holds open.
    std::uint64_t oldest = UINT64_MAX;
    for (std::size_t i = 0; i < g_cache.size(); ++i) {
      if (g_cache[i].users == 0 && g_cache[i].stamp < oldest) {
        oldest = g_cache[i].stamp;
        free_slot = int(i);
      }
    }
  }
  if (free_slot < 0) {
    std::size_t old_size = g_cache.size();
    g_cache.resize(old_size == 0 ? kInitialCacheSize : old_size * 2);
    free_slot = int(old_size);
  }
  CacheEntry& e = g_cache[std::size_t(free_slot)];
  e.cat = std::move(cat);
  e.users = 1;
  e.stamp = ++g_clock;
  return free_slot;
}

Catalog* catalog_of(int handle) {
  if (handle < 0 || std::size_t(handle) >= g_cache.size()) return nullptr;
  return g_cache[std::size_t(handle)].cat.get();
}

// Reads a set's message records and texts on first use. Records that point
// outside the text data or whose text lacks its NUL are dropped; records out
// of order make the whole set empty.
void load_set(const Catalog& cat, CatSet& s) {
  s.loaded = true;
  std::uint64_t recs_len = std::uint64_t(s.msg_count) * kMessageRecordSize;
  if (std::uint64_t(s.msg_offset) + recs_len > cat.file_size ||
      std::uint64_t(s.text_offset) + s.text_length > cat.file_size) {
    return;
  }
  std::vector<unsigned char> recs(recs_len);
  std::vector<char> text(s.text_length);
  if ((recs_len > 0 && !read_at(cat.fd, s.msg_offset, recs.data(), recs.size())) ||
      (s.text_length > 0 && !read_at(cat.fd, s.text_offset, text.data(), text.size()))) {
    return;
  }
  std::vector<CatMessage> messages;
  messages.reserve(s.msg_count);
  for (std::uint32_t i = 0; i < s.msg_count; ++i) {
    const unsigned char* r = recs.data() + std::size_t(i) * kMessageRecordSize;
    std::uint32_t number = be32(r);
    std::uint32_t off = be32(r + 4);
    if (!messages.empty() && number <= messages.back().number) return;
    if (off >= s.text_length) continue;
    const char* start = text.data() + off;
    const void* nul = std::memchr(start, '\0', s.text_length - off);
    if (nul == nullptr) continue;
    CatMessage m;
    m.number = number;
    m.utf8.assign(start, static_cast<const char*>(nul));
    std::vector<char> local(m.utf8.size() * 4 + 1);
    int n = nlq_from_utf8(nullptr, m.utf8.c_str(), int(m.utf8.size()), local.data(),
                          int(local.size()));
    m.local = n >= 0 ? std::string(local.data(), std::size_t(n)) : m.utf8;
    messages.push_back(std::move(m));
  }
  s.messages = std::move(messages);
}

// Bisection over ascending numbers. The first probe is where the number would
// sit if the numbers ran 1, 2, 3 ...; since they strictly ascend, a probe that
// is off by d numbers also bounds the search to d positions on that side.
template <typename T, typename Key>
const T* find_numbered(const std::vector<T>& v, std::uint32_t wanted, Key key) {
  if (v.empty()) return nullptr;
  std::int64_t lo = 0;
  std::int64_t hi = std::int64_t(v.size()) - 1;
  std::int64_t probe = (wanted >= 1 && wanted <= v.size()) ? std::int64_t(wanted) - 1 : (lo + hi) / 2;
  while (lo <= hi) {
    std::uint32_t got = key(v[std::size_t(probe)]);
    if (got == wanted) return &v[std::size_t(probe)];
    if (got < wanted) {
      lo = probe + 1;
      hi = std::min<std::int64_t>(hi, probe + std::int64_t(wanted - got));
    } else {
      hi = probe - 1;
      lo = std::max<std::int64_t>(lo, probe - std::int64_t(got - wanted));
    }
    probe = lo + (hi - lo) / 2;
  }
  return nullptr;
}

bool file_exists(const std::string& name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Expands one search template for a catalog name and a locale variant.
std::string expand_template(std::string_view tmpl, std::string_view name, std::string_view locale) {
  std::string_view lang = locale.substr(0, locale.find_first_of("_.@"));
  std::string_view territory;
  std::size_t us = locale.find('_');
  if (us != std::string_view::npos) {
    territory = locale.substr(us + 1);
    territory = territory.substr(0, territory.find_first_of(".@"));
  }
  std::string_view codeset;
  std::size_t dot = locale.find('.');
  if (dot != std::string_view::npos) {
    codeset = locale.substr(dot + 1);
    codeset = codeset.substr(0, codeset.find('@'));
  }
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    switch (tmpl[++i]) {
      case 'N': out += name; break;
      case 'L': out += locale; break;
      case 'l': out += lang; break;
      case 't': out += territory; break;
      case 'c': out += codeset; break;
      case '%': out += '%'; break;
      default: out += '%'; out += tmpl[i]; break;
    }
  }
  return out;
}

std::vector<std::string> split_templates(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // A ':' as a template's second character belongs to a drive letter.
    if (c == ';' || (c == ':' && cur.size() != 1)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string canonical(std::string_view locale) {
  std::string s(locale.substr(0, locale.find_first_of(".@")));
  if (s.empty() || s == "POSIX") s = "C";
  return s;
}

}  // namespace

int nlq_catopen(const char* name, int flags, const char* locale) {
  if (name == nullptr || *name == '\0') {
    errno = ENOENT;
    return -1;
  }
  std::string_view n(name);
  if (n.find('/') != std::string_view::npos || n.find('\\') != std::string_view::npos) {
    if (!file_exists(std::string(n))) {
      if (errno == 0) errno = ENOENT;
      return -1;
    }
    return loadCat(std::string(n));
  }
  std::string loc;
  if (locale != nullptr && *locale != '\0') {
    loc = locale;
  } else if ((flags & NLQ_CAT_LOCALE_ENV) != 0) {
    const char* v = std::getenv("LC_ALL");
    if (v == nullptr || *v == '\0') v = std::getenv("LC_MESSAGES");
    loc = (v != nullptr && *v != '\0') ? v : nlq_get_language();
  } else {
    loc = nlq_get_language();
  }
  std::string canon = canonical(loc);
  std::string lang = nlq_canonical_language();

  std::vector<std::string> variants{canon};
  if (canon.size() > 2 && (flags & NLQ_CAT_NO_SHORT) == 0) variants.push_back(canon.substr(0, 2));
  if (lang != canon && (flags & NLQ_CAT_NO_LANG) == 0) variants.push_back(lang);
  if ((flags & NLQ_CAT_NO_C) == 0) variants.push_back("C");

  const char* nlspath = std::getenv("NLSPATH");
  std::vector<std::string> templates =
      split_templates((nlspath != nullptr && *nlspath != '\0') ? nlspath : "%N.cat");
  for (const std::string& t : templates) {
    for (const std::string& v : variants) {
      std::string candidate = expand_template(t, n, v);
      if (find_in_cache(candidate) >= 0 || file_exists(candidate)) return loadCat(candidate);
    }
  }
  errno = ENOENT;
  return -1;
}

const char* nlq_catgets(int handle, int set, int message, const char* default_text,
                        const char* codeset) {
  Catalog* cat = catalog_of(handle);
  if (cat == nullptr || set < 0 || message < 1) return default_text;
  auto* s = const_cast<CatSet*>(
      find_numbered(cat->sets, std::uint32_t(set), [](const CatSet& x) { return x.number; }));
  if (s == nullptr) return default_text;
  if (!s->loaded) load_set(*cat, *s);
  const CatMessage* m = find_numbered(s->messages, std::uint32_t(message),
                                      [](const CatMessage& x) { return x.number; });
  if (m == nullptr) return default_text;
  if (codeset == nullptr || *codeset == '\0') return m->local.c_str();
  std::string_view cs(codeset);
  if (cs == "UTF-8" || cs == "utf-8" || cs == "UTF8" || cs == "utf8") return m->utf8.c_str();
  std::vector<char> out(m->utf8.size() * 4 + 1);
  int len = nlq_from_utf8(codeset, m->utf8.c_str(), int(m->utf8.size()), out.data(), int(out.size()));
  if (len < 0) return default_text;
  g_converted.assign(out.data(), std::size_t(len));
  return g_converted.c_str();
}

int nlq_catclose(int handle) {
  if (handle < 0 || std::size_t(handle) >= g_cache.size()) return -1;
  CacheEntry& e = g_cache[std::size_t(handle)];
  if (!e.cat || e.users <= 0) return -1;
  e.users--;
  return 0;
}

int tmf_catopen(const char* name, int flags) { return nlq_catopen(name, flags, nullptr); }

const char* tmf_catgets(int handle, int set, int message, const char* default_text) {
  if (handle == -1) return default_text;
  return nlq_catgets(handle, set, message, default_text, nullptr);
}

int tmf_catclose(int handle) { return nlq_catclose(handle); }

// Closes every cached catalog; used when the message context is dropped.
void nlq_catclose_all() { g_cache.clear(); }
