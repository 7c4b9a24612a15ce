// A progress line on standard error for the long commands (loads and dumps of
// many schedules or calendars): "\rloaded 12000 of 100000 schedules", redrawn
// in place and ended with a newline. It appears only when standard error is a
// terminal and the work is large enough to take a noticeable time; scripts and
// logs, which read standard error from a file or a pipe, never see it.
#ifndef VZ_TOOLS_PROGRESS_H
#define VZ_TOOLS_PROGRESS_H

#include <cstddef>

namespace admin {

// Below this many items a command finishes too soon for a progress line.
constexpr std::size_t kProgressMin = 2000;

// One progress line. verb and noun must outlive it ("loaded", "schedules").
// total 0: the total is not known in advance, and the line says "read 12000
// schedules". The line is ended by the update that reaches total, by end(), or
// at the latest when the object goes away, so that what the command prints
// next starts on a line of its own.
class Progress {
 public:
  Progress(const char* verb, const char* noun, std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done items out of total so far; redraws the line now and then.
  void update(std::size_t done);
  // Ends the line (a newline) if one was drawn and is still open.
  void end();

 private:
  void draw();

  const char* verb_;
  const char* noun_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::size_t last_drawn_ = 0;
  bool enabled_;
  bool open_ = false;
};

}  // namespace admin

#endif
