// The progress line of tools/progress.h.
#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>

namespace admin {
namespace {

// Redrawing on every item would cost more than the work on a slow terminal.
constexpr std::size_t kRedrawEvery = 500;

}  // namespace

Progress::Progress(const char* verb, const char* noun, std::size_t total)
    : verb_(verb), noun_(noun), total_(total),
      enabled_(::isatty(STDERR_FILENO) == 1 && (total == 0 || total >= kProgressMin)) {}

Progress::~Progress() { end(); }

void Progress::draw() {
  if (total_ != 0)
    std::fprintf(stderr, "\r%s %zu of %zu %s", verb_, done_, total_, noun_);
  else
    std::fprintf(stderr, "\r%s %zu %s", verb_, done_, noun_);
  last_drawn_ = done_;
  open_ = true;
}

void Progress::update(std::size_t done) {
  if (!enabled_) return;
  done_ = done;
  const bool last = total_ != 0 && done >= total_;
  // An unknown total shows only once the work has grown large.
  if (total_ == 0 && done < kProgressMin) return;
  if (!last && done - last_drawn_ < kRedrawEvery && open_) return;
  draw();
  if (last) end();
  else std::fflush(stderr);
}

void Progress::end() {
  if (!open_) return;
  // The line ends with the last count, not with the last one redrawn.
  if (done_ != last_drawn_) draw();
  std::fputc('\n', stderr);
  std::fflush(stderr);
  open_ = false;
  // A line once ended is not drawn again.
  enabled_ = false;
}

}  // namespace admin
