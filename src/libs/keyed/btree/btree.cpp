// Disk B-tree index: opening and closing a handle, syncing, emptying, the
// accessors and the error texts. The layout of the file and where each part of
// the layer lives are described in btree_int.h.
#include "src/libs/keyed/btree/btree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "src/libs/keyed/btree/btree_int.h"
#include "utils/src/libs/msg/msg.h"

using namespace btree_detail;

bt_handle* bt_open(const char* path, int flags, int mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // The access bits of flags are replaced by O_RDWR because pages and the super block are written
  // through this same descriptor.
  int fd = open(path, (flags & ~O_ACCMODE) | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  auto* h = new (std::nothrow) bt_handle;
  if (h == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  h->fd = fd;
  if (bt_reopen(h) != 0) {
    // errno is saved before close can change it; a reload refused for a bad super block sets no
    // errno, so EINVAL is reported then.
    int saved = errno;
    close(fd);
    delete h;
    errno = saved != 0 ? saved : EINVAL;
    return nullptr;
  }
  return h;
}

int bt_close(bt_handle* h) {
  if (h == nullptr) return -1;
  int rc = 0;
  if (h->fd >= 0) {
    // A failed sync still lets the descriptor close and the handle be freed; only the result
    // becomes -1.
    if (bt_sync(h) != 0) rc = -1;
    if (close(h->fd) != 0) rc = -1;
    h->fd = -1;
  }
  delete h;
  return rc;
}

int bt_zap(bt_handle* h) {
  if (h == nullptr) return -1;
  // Cached pages, dirty ones included, are dropped unwritten, since write_empty rewrites the file;
  // bt_requeue moves each emptied buffer to the head.
  for (int i = 0; i < BT_NBUFFERS; ++i) {
    h->bufs[i].off = -1;
    h->bufs[i].state = kClean;
    bt_requeue(h, i);
  }
  clear_position(h);
  if (write_empty(h) != 0) return -1;
  // Sized like bt_reopen does, levels + 2 steps; write_empty set levels to 1, so three.
  h->stack.assign(h->sb.levels + 2, bt_handle::Step{-1, 0});
  h->err = BT_OK;
  return 0;
}

int bt_sync(bt_handle* h) {
  if (h == nullptr) return -1;
  // Scratch buffers are skipped because their state is kScratch, never kDirty; the super block and
  // fsync follow the pages.
  for (int i = h->head; i >= 0; i = h->bufs[i].next) {
    Buf& b = h->bufs[i];
    if (b.state == kDirty && b.off != -1) {
      if (write_page_at(h, b.page.data(), b.off) != 0) return -1;
      b.state = kClean;
    }
  }
  if (bt_wsuper(h) != 0) return -1;
  if (fsync(h->fd) != 0) return -1;
  return 0;
}

int bt_refresh(bt_handle* h) {
  if (h == nullptr) return -1;
  struct stat st;
  if (fstat(h->fd, &st) != 0) return -1;
  // Gives 0 or BT_EREOPEN; -1 only when fstat fails.
  return bt_reopen(h);
}

void bt_setcompare(bt_handle* h, bt_cmpfn fn) {
  if (h != nullptr) h->cmp = fn;
}

int bt_errcode(const bt_handle* h) { return h == nullptr ? 0 : h->err; }

int32_t bt_current_page(const bt_handle* h) { return h == nullptr ? -1 : h->curpage; }

int bt_getsuper(const bt_handle* h, bt_super* out) {
  if (h == nullptr || out == nullptr) return -1;
  *out = h->sb;
  return 0;
}

namespace {

// Catalog texts, fetched once per code and kept.
constexpr int kTexts = 15;   // codes 0..12, 13 null handle, 14 null handle for bt_perror
char g_texts[kTexts][256];
bool g_fetched[kTexts];

const char* catalog_text(int number) {
  // Any number outside 0..14 falls back to text 13.
  if (number < 0 || number >= kTexts) number = 13;
  if (!g_fetched[number]) {
    // len carries the buffer size in; the last byte is forced to NUL afterwards in case the text
    // fills all 256 bytes.
    unsigned short len = sizeof g_texts[number];
    msg::to_buffer(g_texts[number], &len, msg::Id{BT_MSGSET, number});
    g_texts[number][sizeof g_texts[number] - 1] = '\0';
    g_fetched[number] = true;
  }
  return g_texts[number];
}

}  // namespace

const char* str_bterror(bt_handle* h) {
  if (h == nullptr) return catalog_text(13);
  // Code 0 with errno set means an operating-system failure, which leaves the handle's code
  // unchanged.
  if (h->err == 0 && errno != 0) return std::strerror(errno);
  return catalog_text(h->err >= 0 && h->err <= 12 ? h->err : 13);
}

void bt_perror(bt_handle* h, const char* prefix) {
  // stdout is flushed first so earlier output appears before the message when both streams share a
  // terminal.
  const char* text = h == nullptr ? catalog_text(14) : str_bterror(h);
  std::fflush(stdout);
  if (prefix != nullptr && *prefix != '\0') {
    std::fprintf(stderr, "%s: %s\n", prefix, text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
}
