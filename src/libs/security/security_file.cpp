// Reading the compiled security file: the header line, the sections and their
// enciphered blocks, the search for the running user's section, and the copy
// of its object statements into the context's profile, kept in a process-wide
// cache keyed by the file's identity. The cipher is here too, since the
// compiler writes what this file reads. The layout is described in
// security_int.h.
//
// Everything read from the file is checked before use; every walk is bounded by
// the file's size, since every section and block advances the offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "src/libs/opts/opts.h"
#include "src/libs/security/security.h"
#include "src/libs/security/security_int.h"
#include "utils/src/libs/text/text.h"

using namespace security_detail;

namespace {

constexpr int kMaxKeyLen = 63;
constexpr const char* kInstallDefaultKey = "plovex";
constexpr int kCacheMax = 50;
constexpr int kCacheServedMax = 100;

// Four hexadecimal digits; -1 when any of them is not one.
int hex4(const unsigned char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = p[i], d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

bool read_at(std::FILE* fp, long offset, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  if (std::fseek(fp, offset, SEEK_SET) != 0) return false;
  *got = std::fread(buf, 1, n, fp);
  return true;
}

// Reads one key of localopts into value (kOptValueSize bytes); false when the
// file cannot be opened or no line sets the key.
bool localopts_value(const char* key, char* value) {
  std::FILE* fp = u_open_opts_file("localopts");
  if (fp == nullptr) return false;
  char k[64];
  bounded_copy(k, sizeof k, key);
  int found = find_keyword(fp, k, value);
  std::fclose(fp);
  return found == 1;
}

struct CacheEntry {
  std::time_t stored = 0;
  std::string file_name;
  std::string key;   // the installation key the profile was deciphered with
  FileId id;
  std::string section;
  long section_end = 0;
  std::vector<std::pair<std::string, std::string>> served;   // logon, workstation
  std::vector<ProfileNode> profile;
};

std::vector<CacheEntry>& profile_cache() {
  static std::vector<CacheEntry> cache;
  return cache;
}

bool serves(const CacheEntry& e, const std::string& logon, const std::string& cpu) {
  for (const auto& [l, c] : e.served)
    if (l == logon && c == cpu) return true;
  return false;
}

bool file_id(std::FILE* fp, FileId* id) {
  struct stat st;
  if (::fstat(::fileno(fp), &st) != 0) return false;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  id->size = st.st_size;
  id->mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // 64-bit FNV-1a over the whole file.
  std::uint64_t h = 14695981039346656037ULL;
  if (std::fseek(fp, 0, SEEK_SET) != 0) return false;
  unsigned char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
    for (std::size_t i = 0; i < n; ++i) h = (h ^ buf[i]) * 1099511628211ULL;
  if (std::ferror(fp)) return false;
  std::clearerr(fp);
  id->digest = h;
  return true;
}

void cache_store(const sec_context* ctx, const FileId& id) {
  auto& cache = profile_cache();
  for (CacheEntry& e : cache) {
    if (e.file_name == ctx->file_name && e.key == ctx->default_key && e.id == id &&
        e.section == ctx->section &&
        e.served.size() < kCacheServedMax) {
      e.served.emplace_back(ctx->cred_logon, ctx->cred_cpu);
      e.stored = std::time(nullptr);
      return;
    }
  }
  if (cache.size() >= kCacheMax) {
    auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
      return a.stored < b.stored;
    });
    cache.erase(oldest);
  }
  CacheEntry e;
  e.stored = std::time(nullptr);
  e.file_name = ctx->file_name;
  e.key = ctx->default_key;
  e.id = id;
  e.section = ctx->section;
  e.section_end = ctx->section_end;
  e.served.emplace_back(ctx->cred_logon, ctx->cred_cpu);
  e.profile = ctx->profile;
  cache.push_back(std::move(e));
}

// True when a current cached profile was copied into the context. A cached
// profile of the same user whose file has changed since is dropped.
bool cache_fetch(sec_context* ctx, const FileId& id) {
  auto& cache = profile_cache();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->file_name != ctx->file_name || !serves(*it, ctx->cred_logon, ctx->cred_cpu)) continue;
    if (!(it->id == id) || it->key != ctx->default_key) {
      cache.erase(it);
      return false;
    }
    ctx->profile = it->profile;
    ctx->section = it->section;
    ctx->section_end = it->section_end;
    it->stored = std::time(nullptr);
    return true;
  }
  return false;
}

}  // namespace

void security_detail::open_security_file(sec_context* ctx) {
  for (const char* candidate : {"network/Security", "Security"}) {
    char path[kQualPathMax];
    bounded_copy(path, sizeof path, candidate);
    qual_filename(path, kQualPathMax - 1);
    ctx->file_name = path;
    // Opened without blocking so that a pipe or device of that name cannot stall
    // the check; only a regular file is read.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    ctx->fp = ::fdopen(fd, "r");
    if (ctx->fp == nullptr) {
      ::close(fd);
      continue;
    }
    return;
  }
}

namespace {

// Each plain byte replaces the key byte that enciphered it, so the key runs on
// with the text; the position wraps when it reaches a NUL of the key buffer
// (which a plain NUL byte written into the key can bring forward). Both
// directions XOR with the same key; they differ only in which side is plain.
void run_cipher(std::string_view section_name, std::string_view default_key,
                unsigned char* data, int len, bool decipher) {
  std::string_view k = section_name.empty() ? default_key : section_name;
  unsigned char key[kMaxKeyLen + 1] = {};
  std::size_t kl = std::min<std::size_t>(k.size(), kMaxKeyLen);
  std::memcpy(key, k.data(), kl);
  int j = 0;
  for (int i = 0; i < len; ++i) {
    const unsigned char in = data[i];
    data[i] = in ^ key[j];
    key[j] = decipher ? data[i] : in;
    ++j;
    if (key[j] == 0) j = 0;
  }
}

}  // namespace

void sec_decipher(std::string_view section_name, std::string_view default_key,
                  unsigned char* data, int len) {
  run_cipher(section_name, default_key, data, len, true);
}

void sec_encipher(std::string_view section_name, std::string_view default_key,
                  unsigned char* data, int len) {
  run_cipher(section_name, default_key, data, len, false);
}

std::string sec_default_key() {
  char value[kOptValueSize] = {};
  if (localopts_value("securitykey", value) && value[0] != '\0') {
    std::string k(value);
    if (k.size() > kMaxKeyLen) k.resize(kMaxKeyLen);
    return k;
  }
  return kInstallDefaultKey;
}

int sec_read_header(sec_context* ctx, long* first_section) {
  if (!valid(ctx)) return SEC_E_INVALID;
  if (ctx->fp == nullptr) return fail(ctx, SEC_E_NOFILE, ENOENT);
  std::FILE* fp = ctx->fp;
  std::clearerr(fp);
  if (std::fseek(fp, 0, SEEK_SET) != 0) return fail(ctx, SEC_E_SEEKHEADER, errno);
  char line[kHeaderLineLen + 1] = {};
  int n = 0;
  while (n < kHeaderLineLen) {
    int c = std::fgetc(fp);
    if (c == EOF) break;
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (n == 0) return fail(ctx, SEC_E_HEADERREAD, std::ferror(fp) ? errno : 0);
  if (n != kHeaderLineLen || line[n - 1] != '\n') return fail(ctx, SEC_E_HEADERLEN);
  // Only the first two letters of the tag identify the file.
  if (std::memcmp(line, kHeaderTag, 2) != 0) return fail(ctx, SEC_E_NOTSF);
  if (std::memcmp(line + 4, kHeaderVersion, 4) != 0) return fail(ctx, SEC_E_VERSION);
  long pos = std::ftell(fp);
  if (pos < 0) return fail(ctx, SEC_E_TELL, errno);
  if (first_section != nullptr) *first_section = pos;
  return 0;
}

int sec_read_block(sec_context* ctx, long offset, sec_block* b) {
  if (!valid(ctx)) return SEC_E_INVALID;
  if (ctx->fp == nullptr) return fail(ctx, SEC_E_NOFILE, ENOENT);
  std::FILE* fp = ctx->fp;
  std::clearerr(fp);
  unsigned char hdr[kBlockHeaderLen];
  std::size_t got = 0;
  if (!read_at(fp, offset, hdr, sizeof hdr, &got)) return fail(ctx, SEC_E_BLOCKSEEK, errno);
  if (got != sizeof hdr) return fail(ctx, SEC_E_BLOCKSEEK, std::ferror(fp) ? errno : 0);
  int length = hex4(hdr);
  if (length < 0) return fail(ctx, SEC_E_HEXLEN);
  int sum = hex4(hdr + 4);
  if (sum < 0) return fail(ctx, SEC_E_HEXSUM);
  int data_len = length - kBlockHeaderLen;
  if (data_len < 0) return fail(ctx, SEC_E_HEXLEN);
  if (data_len > kSecBlockMax) return fail(ctx, SEC_E_BLOCKLEN);
  b->offset = offset;
  b->length = length;
  b->type = hdr[8];
  b->data_len = data_len;
  got = std::fread(b->data, 1, static_cast<std::size_t>(data_len), fp);
  if (got != static_cast<std::size_t>(data_len))
    return fail(ctx, SEC_E_BLOCKREAD, std::ferror(fp) ? errno : 0);
  sec_decipher(ctx->section, ctx->default_key, b->data, data_len);
  unsigned int total = 0;
  for (int i = 0; i < data_len; ++i) total += b->data[i];
  if ((total & 0xFFFF) != static_cast<unsigned int>(sum)) return fail(ctx, SEC_E_CHECKSUM);
  b->data[data_len] = 0;
  return 0;
}

int sec_find_user(sec_context* ctx, long* statements) {
  if (!valid(ctx)) return SEC_E_INVALID;
  long offset = 0;
  int rc = sec_read_header(ctx, &offset);
  if (rc != 0) return rc;
  std::FILE* fp = ctx->fp;
  auto block = std::make_unique<sec_block>();
  // Each pass moves at least one section header forward, so the walk ends
  // within file-size / 45 passes.
  for (;;) {
    unsigned char head[kSectionHeadLen];
    std::size_t got = 0;
    std::clearerr(fp);
    if (!read_at(fp, offset, head, sizeof head, &got)) return fail(ctx, SEC_E_USERREAD, errno);
    if (got == 0 && std::feof(fp)) {
      ctx->section.clear();
      return fail(ctx, SEC_E_NOSECTION);
    }
    if (got != sizeof head) {
      if (std::ferror(fp)) return fail(ctx, SEC_E_USERREAD, errno);
      return fail(ctx, SEC_E_USEREOF);
    }
    int length = hex4(head);
    if (length < 0 || hex4(head + 4) < 0) return fail(ctx, SEC_E_HEXLEN);
    if (length < kSectionHeadLen) return fail(ctx, SEC_E_STRUCTURE);
    long end = offset + length;
    if (ctx->file_size > 0 && end > ctx->file_size) return fail(ctx, SEC_E_USEREOF);
    ctx->section = trim_right(std::string_view(reinterpret_cast<char*>(head + kRecordHeaderLen),
                                               kSecSectionNameWidth));
    bool matched = false, any_selection = false, begun = false;
    long at = offset + kSectionHeadLen;
    while (at < end) {
      rc = sec_read_block(ctx, at, block.get());
      if (rc != 0) return rc;
      if (at + block->length > end) return fail(ctx, SEC_E_STRUCTURE);
      at += block->length;
      if (block->type == SEC_OBJ_USER) {
        any_selection = true;
        if (!matched) {
          int m = user_selection_matches(ctx, *block);
          if (m < 0) return fail(ctx, SEC_E_STRUCTURE);
          matched = m == 1;
        }
      } else if (block->type == SEC_OBJ_BEGIN) {
        if (!any_selection) return fail(ctx, SEC_E_STRUCTURE);
        begun = true;
        break;
      } else {
        return fail(ctx, SEC_E_STRUCTURE);
      }
    }
    if (!begun) return fail(ctx, SEC_E_STRUCTURE);
    if (matched) {
      ctx->section_end = end;
      if (statements != nullptr) *statements = at;
      return 0;
    }
    offset = end;
  }
}

int set_user_credential(sec_context* ctx, const char* logon, const char* cpu) {
  if (!valid(ctx)) return SEC_E_INVALID;
  clear_error(ctx);
  try {
    ctx->cred_logon = logon != nullptr ? logon : "";
    ctx->cred_cpu = cpu != nullptr ? cpu : "";
    ctx->profile.clear();
    ctx->flags |= kFlagReload;
    if (ctx->fp == nullptr) return fail(ctx, SEC_E_NOFILE, ENOENT);
    FileId id;
    if (!file_id(ctx->fp, &id)) return fail(ctx, SEC_E_USERREAD, errno);
    ctx->file_size = static_cast<long>(id.size);
    if (cache_fetch(ctx, id)) {
      ctx->flags &= ~kFlagReload;
      return 0;
    }
    long at = 0;
    int rc = sec_find_user(ctx, &at);
    if (rc != 0) return rc;
    auto block = std::make_unique<sec_block>();
    bool ended = false;
    while (at < ctx->section_end) {
      rc = sec_read_block(ctx, at, block.get());
      if (rc != 0) {
        ctx->profile.clear();
        return rc;
      }
      if (at + block->length > ctx->section_end) break;
      at += block->length;
      int t = block->type;
      if (t == SEC_OBJ_END) {
        ended = true;
        break;
      }
      if (t == SEC_OBJ_USER || t == SEC_OBJ_BEGIN || t == SEC_OBJ_IS || t == SEC_OBJ_ACCESS) break;
      ProfileNode node;
      node.object = t;
      node.clause.assign(block->data, block->data + block->data_len);
      ctx->profile.push_back(std::move(node));
    }
    if (!ended) {
      ctx->profile.clear();
      return fail(ctx, SEC_E_STRUCTURE);
    }
    cache_store(ctx, id);
    ctx->flags &= ~kFlagReload;
    return 0;
  } catch (const std::bad_alloc&) {
    ctx->profile.clear();
    return fail(ctx, SEC_E_NOMEM, ENOMEM);
  }
}
