// Numbered messages: the message context, the choice of catalog, set and
// message, argument insertion, line breaking, framing, and the fatal end.
// The typed calls of msg.h and the untyped ones (code/value pairs read here
// into the same argument list) meet in msg::detail::issue and to_buffer.
//
// Texts are assembled in UTF-8 (catalog texts, argument texts) and turned into
// the local code page only at the end, for output or for issuemsgtobuf's
// caller. Every step writes into bounded buffers: an argument or a catalog text
// longer than the room left is cut, never overflows.
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <clocale>
#include <string>
#include <string_view>
#include <vector>

#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/text/text.h"

namespace {

constexpr int kWorkAreaSize = int(msg::kLongText);  // argument texts and the big message buffer
constexpr int kSmallBufferSize = 256;   // issuemsgtobuf's buffer unless told otherwise
constexpr unsigned short kBigBufferFlag = msg::kLongForm;
constexpr int kConsoleWidth = 78;
constexpr int kConsoleWidthCap = kWorkAreaSize - 1;
constexpr int kMaxArguments = 5;
constexpr int kHandleUnopened = -2;     // -1 is a failed open, never retried
constexpr const char* kFallbackText = "NO MSG: !1,!2,!3,!4,!5";

// The process-wide message context, created by the first message.
struct MessageContext {
  int console_width = kConsoleWidth;
  short date_format = 1;
  int handles[kCatalogCount];
  int syslog_facility = -1;  // none
  int default_set = 0;
  std::string program_prefix;  // none in this program
};

MessageContext* g_ctx = nullptr;

MessageContext& context() {
  if (g_ctx != nullptr) return *g_ctx;
  static MessageContext storage;
  storage = MessageContext{};
  std::fill(std::begin(storage.handles), std::end(storage.handles), kHandleUnopened);
  // Published before the options file is read, so that a message issued while
  // reading it finds a context instead of building another.
  g_ctx = &storage;
  char opt[kDateFormatOptionSize] = "1";
  msg_date_format_option(opt);
  // Only the leading digits count: "2 (day first)" is format 2, "x" is 0.
  int fmt = 0;
  for (const char* p = opt; *p >= '0' && *p <= '9' && fmt < 10000; ++p) fmt = fmt * 10 + (*p - '0');
  storage.date_format = static_cast<short>(fmt);
  std::setlocale(LC_ALL, "C");
  const char* lang = nlq_get_language();
  std::setlocale(LC_CTYPE, lang);
  std::setlocale(LC_COLLATE, lang);
  std::setlocale(LC_TIME, lang);
  std::setlocale(LC_MESSAGES, lang);
  return storage;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string printf_text(const char* fmt, long value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

std::string error_text(int err) {
  const char* local = std::strerror(err);
  std::vector<char> utf8(std::strlen(local) * 4 + 1);
  int n = nlq_to_utf8(nullptr, local, -1, utf8.data(), int(utf8.size()));
  return n >= 0 ? std::string(utf8.data(), std::size_t(n)) : std::string(local);
}

struct Arguments {
  std::string text[kMaxArguments];
};

using msg::detail::Arg;

// Reads the untyped code/value pairs into arguments: at most five, ending at
// the first code that is not a type code. Pointer codes are read through here,
// so the formatter below sees values only.
int collect_arguments(va_list args, Arg* out) {
  int count = 0;
  for (int i = 0; i < kMaxArguments; ++i) {
    int code = va_arg(args, int);
    Arg a{code, 0, nullptr, 0};
    if (code < 0) {
      a.text = va_arg(args, const char*);
      a.length = code < -kWorkAreaSize ? kWorkAreaSize : std::size_t(-code);
    } else {
      switch (code) {
        case MSG_STR:
          a.text = va_arg(args, const char*);
          a.length = msg::detail::kUnbounded;
          break;
        case MSG_PINT:
        case MSG_PINT11: {
          const int* p = va_arg(args, const int*);
          if (p == nullptr) a.code = MSG_EMPTY;
          else a.value = *p;
          if (p != nullptr && code == MSG_PINT) a.code = MSG_INT;
          break;
        }
        case MSG_IPADDR:
        case MSG_HEX8: a.value = va_arg(args, unsigned int); break;
        case MSG_INT:
        case MSG_EMPTY:
        case MSG_ERRNO:
        case MSG_ERRNO2:
        case MSG_SKIP:
        case MSG_SKIP_NL:
        case MSG_DATE:
        case MSG_INT6:
        case MSG_JOBNUM:
        case MSG_HHMM: a.value = va_arg(args, int); break;
        default: return count;  // not a type code: the list has ended
      }
    }
    out[count++] = a;
  }
  return count;
}

// Formats the arguments into their texts. Each text is cut so that all of
// them together fit the 4200-byte work area.
Arguments read_arguments(const Arg* args, int count) {
  Arguments out;
  int place = 0;
  std::size_t used = 0;
  std::string errno_text;  // codes 4 and 5 share one description
  int errno_places[kMaxArguments];
  int errno_count = 0;
  for (int i = 0; i < count && i < kMaxArguments; ++i) {
    const Arg& a = args[i];
    const int value = static_cast<int>(a.value);
    std::string t;
    bool takes_place = true;
    if (a.code < 0 || a.code == MSG_STR) {
      if (a.text != nullptr) {
        t = trim(std::string_view(a.text, strnlen(a.text, std::min<std::size_t>(a.length, kWorkAreaSize))));
      }
    } else {
      switch (a.code) {
        case MSG_INT:
        case MSG_PINT: t = printf_text("%ld", value); break;
        case MSG_EMPTY: break;
        case MSG_ERRNO:
        case MSG_ERRNO2:
          errno_text = error_text(value);
          if (place < kMaxArguments) errno_places[errno_count++] = place;
          break;
        case MSG_SKIP:
        case MSG_SKIP_NL: takes_place = false; break;
        case MSG_DATE: {
          char buf[128];
          int n = c_convert_date(value, buf, int(sizeof buf), im_dateformat());
          if (n > 0) t.assign(buf, std::min<std::size_t>(std::size_t(n), strnlen(buf, sizeof buf)));
          break;
        }
        case MSG_INT6: t = printf_text("%6ld", value); break;
        case MSG_PINT11: t = printf_text("%11li", value); break;
        case MSG_JOBNUM: {
          char buf[32];
          im_fmt_jobnum(buf, int(sizeof buf), value);
          t = buf;
          break;
        }
        case MSG_HHMM: {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%d:%02d", value / 100, value % 100);
          t = buf;
          break;
        }
        case MSG_IPADDR: {
          char buf[32];
          im_fmt_ip_addr(buf, int(sizeof buf), static_cast<unsigned int>(a.value));
          t = buf;
          break;
        }
        case MSG_HEX8: t = printf_text("%08lX", static_cast<long>(static_cast<unsigned int>(a.value))); break;
        default: break;
      }
    }
    if (!takes_place || place >= kMaxArguments) continue;
    std::size_t room = used < std::size_t(kWorkAreaSize - 1) ? kWorkAreaSize - 1 - used : 0;
    if (t.size() > room) t.resize(room);
    used += t.size();
    out.text[place++] = std::move(t);
  }
  for (int i = 0; i < errno_count; ++i) out.text[errno_places[i]] = errno_text;
  return out;
}

std::string catalog_file(const char* language, const char* name) {
  char path[kHomePathMax];
  std::string rel = std::string("catalog/") + language + "/" + name + ".cat";
  bounded_copy(path, sizeof path, rel);
  msg_qualify_home(path, kHomePathMax - 1);
  return path;
}

// Inserts the arguments into text, writing at most cap-1 bytes and a NUL into
// out; applies the trailing-'#' and full-buffer rules. Returns the length.
int assemble(std::string_view text, const Arguments& a, char* out, int cap) {
  std::string r;
  std::size_t limit = std::size_t(cap) - 1;
  auto put = [&](std::string_view s) {
    std::size_t room = limit - r.size();
    r.append(s.substr(0, std::min(room, s.size())));
  };
  for (std::size_t i = 0; i < text.size() && r.size() < limit; ++i) {
    char c = text[i];
    if (c == '~' && i + 1 < text.size() && text[i + 1] == '!') {
      put("!");
      ++i;
    } else if (c == '!' && i + 1 < text.size()) {
      char d = text[++i];
      if (d >= '1' && d <= '5') put(a.text[d - '1']);
      else put(std::string_view(&text[i], 1));
    } else if (c != '!') {
      put(std::string_view(&text[i], 1));
    }
  }
  if (!r.empty() && r.back() == '#') {
    r.pop_back();
  } else if (!r.empty() && cap - int(r.size()) < 11) {
    // A text that filled the buffer loses its last character, as a sign
    // that it was cut.
    r.pop_back();
  }
  std::memcpy(out, r.data(), r.size());
  out[r.size()] = '\0';
  return int(r.size());
}

struct Line {
  std::size_t start;
  std::size_t length;
};

// Cuts text into lines of at most width characters (no limit when width <= 0).
// A line ends at a newline, at the two characters backslash and n, or at the
// last blank, tab or comma that still fits; a comma stays on its line.
std::vector<Line> break_lines(std::string_view text, int width) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  const std::size_t len = text.size();
  while (pos < len) {
    std::size_t end = len;
    std::size_t skip = 0;
    bool have_break = false;
    std::size_t brk_end = 0;
    std::size_t brk_skip = 0;
    for (std::size_t i = pos;; ++i) {
      if (i >= len) {
        end = len;
        skip = 0;
        break;
      }
      char c = text[i];
      if (c == '\n') {
        end = i;
        skip = 1;
        break;
      }
      if (c == '\\' && i + 1 < len && (text[i + 1] == 'n' || text[i + 1] == 'N')) {
        end = i;
        skip = 2;
        break;
      }
      if (width > 0 && i - pos >= std::size_t(width)) {
        if (c == ' ' || c == '\t') {
          end = i;  // the line fills the width exactly
          skip = 1;
        } else if (have_break) {
          end = brk_end;
          skip = brk_skip;
        } else {
          end = i;
          skip = 0;
        }
        break;
      }
      if (i > pos) {
        if (c == ' ' || c == '\t') {
          have_break = true;
          brk_end = i;
          brk_skip = 1;
        } else if (c == ',') {
          have_break = true;
          brk_end = i + 1;
          brk_skip = (i + 1 < len && text[i + 1] == ' ') ? 1 : 0;
        }
      }
    }
    lines.push_back({pos, end - pos});
    pos = end + skip;
  }
  if (lines.empty()) lines.push_back({0, 0});
  return lines;
}

void write_line(FILE* stream, int severity, const std::string& prefix, std::string_view text) {
  if (IsVXLOGAvail() != 0) {
    WriteToQVDVXLOG(severity, prefix.c_str(), std::string(text).c_str());
    return;
  }
  std::fwrite(prefix.data(), 1, prefix.size(), stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

// The catalog text of a message, in UTF-8, or the fallback text with the
// reason appended.
std::string message_text(int set, int number) {
  MessageContext& ctx = context();
  if (set == 0) set = ctx.default_set;
  int catalog = set / 1000;
  if (catalog == 0) set += 2000;
  int cat_set = 0;
  int cat_msg = 0;
  if (set % 1000 == 0) {
    cat_set = number / 100;
    cat_msg = number % 100;
  } else {
    cat_set = set % 1000;
    cat_msg = number;
  }
  if (catalog == 0) catalog = 2;
  errno = 0;
  const char* found = nullptr;
  if (catalog >= 0 && catalog < kCatalogCount && open_catalog(catalog) != 0) {
    found = tmf_catgets(ctx.handles[catalog], cat_set, cat_msg, nullptr);
  }
  std::string local;
  if (found != nullptr) {
    local = found;
  } else {
    local = kFallbackText;
    if (catalog < 0 || catalog >= kCatalogCount) {
      local += " [product > MAX] ";
    } else if (std::strcmp(nlq_canonical_language(), "C") != 0) {
      // The installation's own language may lack a text the English catalog has.
      std::string file = catalog_file("C", catalog_name(catalog));
      int h = tmf_catopen(file.c_str(), 0);
      if (h >= 0) {
        errno = 0;
        const char* c_text = tmf_catgets(h, cat_set, cat_msg, nullptr);
        if (c_text != nullptr) {
          local = c_text;
        } else {
          char buf[64];
          std::snprintf(buf, sizeof buf, "catgets failed %d ", errno);
          local += buf;
        }
        tmf_catclose(h);
      } else {
        int err = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "catopen on %s error: %s\n", file.c_str(), std::strerror(err));
      }
    }
  }
  std::vector<char> utf8(local.size() * 4 + 1);
  int n = nlq_to_utf8(nullptr, local.c_str(), int(local.size()), utf8.data(), int(utf8.size()));
  return n >= 0 ? std::string(utf8.data(), std::size_t(n)) : local;
}

int format_message(char* buffer, int cap, msg::Id id, const Arg* args, int count) {
  Arguments a = read_arguments(args, count);
  std::string text = message_text(id.set, id.number);
  return assemble(text, a, buffer, cap);
}

// The caller's cap (256, or 4200 when *length asks for the big buffer), never
// more than the buffer holds.
int buffer_cap(const unsigned short* length, std::size_t size) {
  std::size_t cap = (length != nullptr && *length == kBigBufferFlag) ? kWorkAreaSize : kSmallBufferSize;
  return int(std::min(cap, size));
}

}  // namespace

int open_catalog(int catalog_number) {
  if (catalog_number < 0 || catalog_number >= kCatalogCount) {
    std::fprintf(stderr, "no catalog available for product %d\n", catalog_number);
    return 0;
  }
  MessageContext& ctx = context();
  int& handle = ctx.handles[catalog_number];
  if (handle != kHandleUnopened) return handle >= 0 ? 1 : 0;
  const char* name = catalog_name(catalog_number);
  if (*name == '\0') {
    handle = -1;
    return 0;
  }
  int h = tmf_catopen(name, 0);
  if (h >= 0) {
    // A catalog found through the search path must be this installation's:
    // its first message names the catalog.
    const char* first = tmf_catgets(h, 1, 1, nullptr);
    if (first == nullptr || std::strncmp(first, name, std::strlen(name)) != 0) {
      tmf_catclose(h);
      h = -1;
    }
  }
  if (h < 0) {
    std::string lang = nlq_canonical_language();
    std::vector<std::string> candidates;
    if (lang != "C") {
      candidates.push_back(catalog_file(lang.c_str(), name));
      if (lang.size() > 2) candidates.push_back(catalog_file(lang.substr(0, 2).c_str(), name));
    }
    candidates.push_back(catalog_file("C", name));
    for (const std::string& file : candidates) {
      errno = 0;
      h = tmf_catopen(file.c_str(), 0);
      if (h >= 0) break;
    }
    if (h < 0) {
      int err = errno != 0 ? errno : ENOENT;
      std::fflush(stdout);  // keep the complaint in order with what was printed before
      std::fprintf(stderr, "catopen on %s error: %s\n", candidates.back().c_str(),
                   std::strerror(err));
    }
  }
  handle = h;
  return h >= 0 ? 1 : 0;
}

int msg::detail::to_buffer(char* buffer, std::size_t size, unsigned short* length, Id id,
                           const Arg* args, int count, bool utf8) {
  if (buffer == nullptr || size == 0) return 0;
  const int cap = buffer_cap(length, size);
  int n = format_message(buffer, cap, id, args, count);
  if (!utf8) {
    std::string text(buffer, std::size_t(n));
    n = nlq_from_utf8(nullptr, text.c_str(), int(text.size()), buffer, cap);
    if (n < 0) n = int(bounded_copy(buffer, std::size_t(cap), text));
  }
  if (length != nullptr) *length = static_cast<unsigned short>(n);
  return n;
}

void msg::detail::issue(int severity, Id id, const Arg* args, int count) {
  std::vector<char> utf8(kWorkAreaSize);
  format_message(utf8.data(), kWorkAreaSize, id, args, count);
  std::vector<char> local(kWorkAreaSize);
  int n = nlq_from_utf8(nullptr, utf8.data(), -1, local.data(), kWorkAreaSize);
  if (n < 0) n = int(bounded_copy(local.data(), local.size(), utf8.data()));
  // A fatal message does not come back from issuebuf; the empty line that
  // code 7 asks for belongs after messages that do.
  issuebuf(severity, local.data(), n);
  if (count > 0 && args[0].code == MSG_SKIP_NL) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

msg::Failure msg::detail::make_failure(int severity, Id id, const Arg* args, int count) {
  std::vector<char> utf8(kWorkAreaSize);
  format_message(utf8.data(), kWorkAreaSize, id, args, count);
  std::vector<char> local(kWorkAreaSize);
  int n = nlq_from_utf8(nullptr, utf8.data(), -1, local.data(), kWorkAreaSize);
  if (n < 0) n = int(bounded_copy(local.data(), local.size(), utf8.data()));
  Failure f;
  f.made_ = true;
  // The fatal bits end the program inside issuebuf; main ends it instead.
  f.severity_ = severity & ~MSG_FATAL;
  f.text_.assign(local.data(), strnlen(local.data(), std::size_t(std::max(n, 0))));
  return f;
}

void msg::issue(const Failure& failure) {
  if (!failure.made_) return;
  issuebuf(failure.severity_, failure.text_.c_str(), 0);
}

void msg::detail::fatal(int severity, Id id, const Arg* args, int count) {
  issue(severity, id, args, count);
  exit_cleanly(severity);
}

char* VAissuemsgtobuf(char* buffer, unsigned short* length, int set, int number, va_list args) {
  Arg list[kMaxArguments];
  int count = collect_arguments(args, list);
  int cap = (length != nullptr && *length == kBigBufferFlag) ? kWorkAreaSize : kSmallBufferSize;
  msg::detail::to_buffer(buffer, std::size_t(cap), length, {set, number}, list, count, true);
  return buffer;
}

char* nc_issuemsgtobuf(char* buffer, unsigned short* length, int set, int number, ...) {
  va_list args;
  va_start(args, number);
  VAissuemsgtobuf(buffer, length, set, number, args);
  va_end(args);
  return buffer;
}

char* issuemsgtobuf(char* buffer, unsigned short* length, int set, int number, ...) {
  Arg list[kMaxArguments];
  va_list args;
  va_start(args, number);
  int count = collect_arguments(args, list);
  va_end(args);
  int cap = (length != nullptr && *length == kBigBufferFlag) ? kWorkAreaSize : kSmallBufferSize;
  msg::detail::to_buffer(buffer, std::size_t(cap), length, {set, number}, list, count, false);
  return buffer;
}

void VAissuemsg(int severity, int set, int number, va_list args) {
  Arg list[kMaxArguments];
  int count = collect_arguments(args, list);
  msg::detail::issue(severity, {set, number}, list, count);
}

void issuemsg(int severity, int set, int number, ...) {
  va_list args;
  va_start(args, number);
  VAissuemsg(severity, set, number, args);
  va_end(args);
}

namespace {

bool stdout_is_terminal() {
  static const bool terminal = isatty(fileno(stdout)) == 1;
  return terminal;
}

}  // namespace

void issuebuf(int severity, const char* text, int length) {
  MessageContext& ctx = context();
  FILE* stream = (severity & MSG_STDERR) != 0 ? stderr : stdout;
  // What went to standard output before stays before this message where the
  // two streams meet (a terminal, a log taking both).
  if (stream == stderr) {
    std::fflush(stdout);
    std::fflush(stderr);
  }

  // With a length the text need not be NUL-terminated: nothing past it is read.
  std::string_view body;
  if (text != nullptr) {
    body = length > 0 ? std::string_view(text, strnlen(text, std::size_t(length)))
                      : std::string_view(text);
  }

  std::string prefix;
  if (!ctx.program_prefix.empty()) prefix = ctx.program_prefix + ":";
  if ((severity & MSG_TIME) != 0 && IsVXLOGAvail() == 0) {
    char stamp[16] = "";
    std::time_t now = std::time(nullptr);
    std::tm tmv{};
    if (localtime_r(&now, &tmv) != nullptr) std::strftime(stamp, sizeof stamp, "%H:%M/", &tmv);
    prefix += stamp;
  }
  int width_console = std::min(ctx.console_width, kConsoleWidthCap);
  int rule_len = width_console - 3 - int(prefix.size());
  if ((severity & MSG_BELL) != 0) prefix += '\a';
  std::string rule;
  if ((severity & MSG_FRAME_STAR) == MSG_FRAME_STAR) {
    rule.assign(std::size_t(std::max(rule_len, 0)), '*');
    prefix += "* ";
  } else if ((severity & MSG_FRAME) != 0) {
    rule.assign(std::size_t(std::max(rule_len, 0)), '+');
    prefix += "+ ";
  }
  bool framed = (severity & MSG_FRAME) != 0;
  int width = width_console - int(prefix.size()) - 3;

  if (framed) write_line(stream, severity, prefix, rule);
  for (const Line& l : break_lines(body, width)) {
    write_line(stream, severity, prefix, body.substr(l.start, l.length));
  }
  if (framed) write_line(stream, severity, prefix, rule);
  // A terminal shows each message as it is issued; a file or a pipe gets
  // standard output in blocks (a selection issues a message per schedule),
  // and everything at the latest when the process ends or a message goes to
  // standard error.
  if (stream == stderr || stdout_is_terminal()) std::fflush(stream);

  if ((severity & 0x0300) != 0) do_syslog(severity, std::string(body).c_str());
  if ((severity & MSG_FATAL) != 0) exit_cleanly(severity);
}

short im_dateformat() { return context().date_format; }

void exit_cleanly(int /*severity*/) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::fclose(stdout);
  std::fclose(stderr);
  std::exit(1);
}

void do_syslog(int severity, const char* text) {
  MessageContext& ctx = context();
  if (ctx.syslog_facility < 0 || text == nullptr) return;
  const char* fmt = "INFO: %s";
  int level = LOG_INFO;
  if ((severity & 0x10C2) != 0) {
    fmt = "ERROR: %s";
    level = LOG_ERR;
  } else if ((severity & 0x0040) != 0) {
    fmt = "WARN: %s";
    level = LOG_WARNING;
  } else if ((severity & 0x0800) != 0) {
    fmt = "NOTICE: %s";
    level = LOG_NOTICE;
  }
  syslog(ctx.syslog_facility | level, fmt, text);
}

void im_fmt_jobnum(char* out, int size, int jobnum) {
  if (out == nullptr || size < 1) return;
  char buf[32];
  std::uint32_t u = std::uint32_t(jobnum);
  if ((u & 0xF0000000u) == 0xF0000000u) {
    std::snprintf(buf, sizeof buf, "#J%lld", -static_cast<long long>(jobnum));
  } else if ((u & 0x40000000u) != 0) {
    std::snprintf(buf, sizeof buf, "#S%u", u & ~0x40000000u);
  } else {
    std::snprintf(buf, sizeof buf, "#J%d", jobnum);
  }
  bounded_copy(out, std::size_t(size), buf);
}

void im_fmt_ip_addr(char* out, int size, unsigned int addr) {
  if (out == nullptr || size < 1) return;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF,
                (addr >> 8) & 0xFF, addr & 0xFF);
  bounded_copy(out, std::size_t(size), buf);
}

// This program never opens a message logger.
int IsVXLOGAvail() { return 0; }

// Without an open logger a line handed here still must not be lost: it goes
// to standard error, joined as the logger would join it.
void WriteToQVDVXLOG(int /*severity*/, const char* prefix, const char* text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\n", prefix != nullptr ? prefix : "", text != nullptr ? text : "");
}

void im_release_context() {
  g_ctx = nullptr;
  nlq_catclose_all();
}
