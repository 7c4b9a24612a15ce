// The texts of the schedules that the file-order pass hands the resolver,
// kept for the writer in an unlinked temporary file: the writer copies them
// in the resolver's order, which strides the schedules file, and reading them
// there again would cost a read per schedule. They are written in file order
// in large blocks; once the writer's order is known, they are put in that
// order a window at a time, each window filled by one sequential read of the
// kept file, so that both the reads and the memory stay few.
//
// Nothing depends on the keeping succeeding: any failure (no temporary
// directory, a full disk, a failed read) forgets what was kept, and the writer
// reads those texts from the database as it always could.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/vezerira/vezerira.h"
#include "utils/src/libs/io/io.h"

namespace {

constexpr std::size_t kBlock = 1024 * 1024;       // written or read at a time
constexpr std::size_t kWindow = 4 * 1024 * 1024;  // texts put in the writer's order at a time

struct Kept {
  std::size_t at = 0;        // in the file
  std::size_t len = 0;
  std::size_t out = 0;       // in the writer's order, counted over the kept texts
  bool planned = false;
};

int fd = -1;
bool failed = false;
std::string pending;                          // not written yet
std::size_t written = 0;                      // bytes in the file
std::vector<Kept> kept;                       // in file order
std::unordered_map<std::string, std::size_t> index_of;  // "WS#NAME" -> kept
std::string window;                           // the writer's bytes [window_at, window_at + size)
std::size_t window_at = 0;

void give_up() {
  failed = true;
  kept.clear();
  index_of.clear();
  pending.clear();
  window.clear();
}

bool write_pending() {
  if (pending.empty()) return true;
  if (!pwrite_full(fd, pending.data(), pending.size(), static_cast<off_t>(written))) {
    give_up();
    return false;
  }
  written += pending.size();
  pending.clear();
  return true;
}

bool open_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string name = (dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string("/tmp")) +
                     "/vezerira-texts.XXXXXX";
  fd = mkstemp(name.data());
  if (fd < 0) return false;
  // Unlinked at once: whatever ends the run, nothing is left behind.
  unlink(name.c_str());
  return true;
}

std::string name_of(const char* cpu, const char* sched) {
  std::string name(cpu);
  name += '#';
  name += sched;
  return name;
}

// Fills the window of the planned texts that start in [from, from + kWindow)
// (it ends where the last of them ends), by one pass over the file.
bool fill_window(std::size_t from) {
  const std::size_t limit = from + kWindow;
  std::size_t end = from;
  for (const Kept& k : kept) {
    if (k.planned && k.out >= from && k.out < limit) end = std::max(end, k.out + k.len);
  }
  window.assign(end - from, '\0');
  window_at = from;
  std::string block;
  std::size_t block_at = 0;
  for (const Kept& k : kept) {
    if (!k.planned || k.len == 0 || k.out < from || k.out >= limit) continue;
    if (k.at < block_at || k.at + k.len > block_at + block.size()) {
      block_at = k.at;
      block.resize(std::max(kBlock, k.len));
      const std::size_t want = std::min(block.size(), written - block_at);
      if (pread_full(fd, block.data(), want, static_cast<off_t>(block_at)) !=
          static_cast<ssize_t>(want)) {
        give_up();
        return false;
      }
      block.resize(want);
      if (k.at + k.len > block_at + block.size()) {
        give_up();
        return false;
      }
    }
    window.replace(k.out - from, k.len, block, k.at - block_at, k.len);
  }
  return true;
}

}  // namespace

void kept_texts_add(const char* cpu, const char* sched, std::string_view text, bool has_lines) {
  if (failed) return;
  if (fd < 0 && !open_file()) {
    give_up();
    return;
  }
  Kept k;
  k.at = written + pending.size();
  k.len = has_lines ? text.size() + 1 : 0;
  index_of[name_of(cpu, sched)] = kept.size();
  kept.push_back(k);
  if (has_lines) {
    pending.append(text);
    pending.push_back('\n');
  }
  if (pending.size() >= kBlock) write_pending();
}

void kept_texts_plan(const std::vector<std::string>& order) {
  if (failed || fd < 0 || !write_pending()) return;
  std::size_t out = 0;
  for (const std::string& name : order) {
    const auto it = index_of.find(name);
    if (it == index_of.end()) continue;
    Kept& k = kept[it->second];
    k.planned = true;
    k.out = out;
    out += k.len;
  }
  window.clear();
  window_at = 0;
}

bool kept_texts_write(vezerira_env* env, const char* cpu, const char* sched) {
  if (failed || index_of.empty()) return false;
  const auto it = index_of.find(name_of(cpu, sched));
  if (it == index_of.end() || !kept[it->second].planned) return false;
  const Kept& k = kept[it->second];
  if (k.len == 0) return true;
  if ((k.out < window_at || k.out + k.len > window_at + window.size()) && !fill_window(k.out))
    return false;
  prodsked_write(env, window.data() + (k.out - window_at), k.len);
  return true;
}

void kept_texts_forget() {
  if (fd >= 0) close(fd);
  fd = -1;
  failed = false;
  written = 0;
  window_at = 0;
  kept.clear();
  kept.shrink_to_fit();
  index_of.clear();
  pending.clear();
  window.clear();
}
