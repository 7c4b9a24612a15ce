// The .ics reader of load-calendars and the expansion of recurrence rules. The
// input's first line, when it is not an iCalendar line, is also tried as an
// RRULE value. Beside the sanitizers' checks: every date read or expanded lies
// between the first day a calendar can hold and the horizon, ascending and
// each once for a file, and an expansion never goes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/ical.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // load-calendars refuses NUL bytes
  const std::int32_t until = admin::civil_to_epoch(2030, 12, 31);

  admin::IcsCalendar cal;
  if (admin::read_ics("fuzz.ics", text, until, &cal)) {
    for (std::size_t i = 0; i < cal.dates.size(); ++i) {
      if (cal.dates[i] < admin::first_calendar_day() || cal.dates[i] > until) std::abort();
      if (i > 0 && cal.dates[i] <= cal.dates[i - 1]) std::abort();
    }
  }

  const std::string first = text.substr(0, text.find('\n'));
  if (first.size() < 200 && first.find(':') == std::string::npos) {
    const std::int32_t start = admin::civil_to_epoch(2026, 1, 1);
    std::vector<std::int32_t> dates;
    if (admin::expand_rrule(first, start, until, &dates).empty()) {
      for (std::size_t i = 0; i < dates.size(); ++i) {
        if (dates[i] < start || dates[i] > until) std::abort();
        if (i > 0 && dates[i] <= dates[i - 1]) std::abort();
      }
    }
  }
  return 0;
}
