// The catalog compiler: a plain-text message source in, a catalog file out.
//
// Source format (one message per line, UTF-8):
//   # ...            a comment; blank lines are ignored too
//   $set N           the following messages belong to set N of the catalog
//                    (set 207 of vortala holds the messages issued as 2207/...)
//   N text           message N of the current set; the text is everything after
//                    the one blank or tab that follows the number
//   A line ending in a backslash continues on the next line; the backslash and
//   the line end are dropped. Sets and message numbers must ascend strictly.
// The text is stored as written: !1..!5, ~!, a written-out \n and a trailing '#'
// keep their meaning for the message formatter.
//
// A comment of the form "#@ kName" just before a message names it for the
// code: catalog_write_names turns the names into a header of constants
// (msg::vortala::kName, of type msg::Named<2207, 13, 1>: set as issued, number,
// arguments the text uses). To the catalog it is a comment like any other, so
// the catalog file is the same with or without names.
//
// The file written has the layout the catalog reader expects: the 28-byte
// header, all set records one after another, then per set its message records
// followed by its text data. Nothing is written for a malformed source.
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "utils/src/libs/io/io.h"
#include "utils/src/libs/text/text.h"

namespace {

constexpr mode_t kCatalogMode = 0644;

constexpr int kHeaderSize = 28;
constexpr int kSetRecordSize = 28;
constexpr int kMessageRecordSize = 12;
constexpr std::uint32_t kMaxNumber = 0x7FFFFFFF;
constexpr std::size_t kMaxFileSize = 0x7FFFFFFF;

// The catalogs of the installation by catalog number (the thousands of a set
// as issued); the other numbers belong to products not installed here.
constexpr const char* kCatalogNames[kCatalogCount] = {
    "", "tarvel", "vortala", "", "", "", "", "", "", "", "", "", "", "", "", ""};
constexpr std::uint32_t kSetsPerCatalog = 1000;

struct SrcMessage {
  std::uint32_t number;
  std::string text;
  std::string name;  // from a "#@ kName" line, or empty
};

struct SrcSet {
  std::uint32_t number;
  std::vector<SrcMessage> messages;
};

void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

bool parse_number(std::string_view s, std::uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + std::uint64_t(c - '0');
  }
  if (v > kMaxNumber) return false;
  *out = std::uint32_t(v);
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    if (c < 0x80) extra = 0;
    else if ((c & 0xE0) == 0xC0 && c >= 0xC2) extra = 1;
    else if ((c & 0xF0) == 0xE0) extra = 2;
    else if ((c & 0xF8) == 0xF0 && c <= 0xF4) extra = 3;
    else return false;
    if (i + std::size_t(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + std::size_t(k)]) & 0xC0) != 0x80) return false;
    }
    i += std::size_t(extra) + 1;
  }
  return true;
}

// The highest !n a text refers to; ~! is a plain '!'.
int highest_argument(std::string_view text) {
  int high = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '~' && text[i + 1] == '!') {
      ++i;
    } else if (text[i] == '!' && text[i + 1] >= '1' && text[i + 1] <= '5') {
      high = std::max(high, text[i + 1] - '0');
      ++i;
    }
  }
  return high;
}

bool valid_name(std::string_view name) {
  if (name.size() < 2 || name[0] != 'k' || name[1] < 'A' || name[1] > 'Z') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

class Parser {
 public:
  // With names set, "#@ kName" lines are read and checked; without, they are
  // comments like any other.
  Parser(const char* file, char* err, int err_size, bool names = false)
      : file_(file), err_(err), err_size_(err_size), names_(names) {}

  const std::vector<SrcSet>& sets() const { return sets_; }

  bool fail(int line, const std::string& reason) {
    if (err_ != nullptr && err_size_ > 0) {
      bounded_copy(err_, std::size_t(err_size_), std::string(file_) + ":" + std::to_string(line) + ": " + reason);
    }
    return false;
  }

  // One logical line (continuations joined), starting on physical line `line`.
  bool take(int line, const std::string& text) {
    if (text.find('\0') != std::string::npos) return fail(line, "NUL character in the text");
    if (!valid_utf8(text)) return fail(line, "text is not valid UTF-8");
    std::string_view t(text);
    std::size_t first = t.find_first_not_of(" \t");
    const bool name_line = first != std::string_view::npos && t.substr(first).starts_with("#@");
    if (names_ && name_line) return take_name(line, t.substr(first + 2));
    const bool message_line = first != std::string_view::npos && t[first] >= '0' && t[first] <= '9';
    if (names_ && !pending_.empty() && !message_line) {
      return fail(pending_line_, "the name " + pending_ + " does not stand just before its message");
    }
    if (first == std::string_view::npos || t[first] == '#') return true;
    if (t[first] == '$') {
      std::string_view rest = t.substr(first + 1);
      std::size_t word_end = rest.find_first_of(" \t");
      std::string_view word = rest.substr(0, word_end);
      if (word != "set") return fail(line, "unknown directive $" + std::string(word));
      std::string_view arg = word_end == std::string_view::npos ? "" : rest.substr(word_end);
      std::size_t a = arg.find_first_not_of(" \t");
      arg = a == std::string_view::npos ? "" : arg.substr(a);
      std::size_t b = arg.find_last_not_of(" \t");
      arg = b == std::string_view::npos ? "" : arg.substr(0, b + 1);
      std::uint32_t n = 0;
      if (!parse_number(arg, &n) || n == 0) return fail(line, "$set needs a set number from 1");
      if (!sets_.empty() && n <= sets_.back().number) {
        return fail(line, "set " + std::to_string(n) + " does not come after set " +
                              std::to_string(sets_.back().number));
      }
      sets_.push_back({n, {}});
      return true;
    }
    std::size_t num_end = t.find_first_not_of("0123456789", first);
    std::string_view num = t.substr(first, num_end == std::string_view::npos ? std::string_view::npos : num_end - first);
    std::uint32_t n = 0;
    if (!parse_number(num, &n)) return fail(line, "a message line starts with its number");
    if (n == 0) return fail(line, "message numbers start at 1");
    if (num_end == std::string_view::npos) return fail(line, "message " + std::to_string(n) + " has no text");
    if (t[num_end] != ' ' && t[num_end] != '\t') return fail(line, "a blank must follow the message number");
    if (sets_.empty()) return fail(line, "message " + std::to_string(n) + " comes before any $set");
    SrcSet& s = sets_.back();
    if (!s.messages.empty() && n <= s.messages.back().number) {
      return fail(line, "message " + std::to_string(n) + " does not come after message " +
                            std::to_string(s.messages.back().number));
    }
    s.messages.push_back({n, std::string(t.substr(num_end + 1)), pending_});
    pending_.clear();
    return true;
  }

  bool finish(int line) {
    if (!pending_.empty()) return fail(pending_line_, "the name " + pending_ + " names no message");
    if (sets_.empty()) return fail(line, "the source holds no $set");
    for (const SrcSet& s : sets_) {
      if (s.messages.empty()) return fail(line, "set " + std::to_string(s.number) + " holds no messages");
    }
    return true;
  }

  bool build(std::string& out) {
    std::size_t set_area = std::size_t(kHeaderSize) + sets_.size() * kSetRecordSize;
    std::string body;
    std::vector<std::uint32_t> msg_offsets;
    std::vector<std::uint32_t> text_offsets;
    std::vector<std::uint32_t> text_lengths;
    for (const SrcSet& s : sets_) {
      std::string records;
      records.reserve(s.messages.size() * kMessageRecordSize);
      std::string texts;
      for (const SrcMessage& m : s.messages) {
        put32(records, m.number);
        put32(records, std::uint32_t(texts.size()));
        put32(records, 0);
        texts += m.text;
        texts += '\0';
      }
      std::size_t msg_off = set_area + body.size();
      body += records;
      std::size_t text_off = set_area + body.size();
      body += texts;
      if (set_area + body.size() > kMaxFileSize) return fail(0, "the catalog would be too large");
      msg_offsets.push_back(std::uint32_t(msg_off));
      text_offsets.push_back(std::uint32_t(text_off));
      text_lengths.push_back(std::uint32_t(texts.size()));
    }
    out.clear();
    out.append("*nazgul*", 8);
    put32(out, 1);  // major version
    put32(out, 0);  // minor version
    put32(out, 0);  // flags
    put32(out, std::uint32_t(sets_.size()));
    put32(out, kHeaderSize);
    for (std::size_t i = 0; i < sets_.size(); ++i) {
      const SrcSet& s = sets_[i];
      std::size_t next = i + 1 < sets_.size() ? kHeaderSize + (i + 1) * kSetRecordSize : 0;
      put32(out, s.number);
      put32(out, std::uint32_t(next));
      put32(out, msg_offsets[i]);
      put32(out, text_offsets[i]);
      put32(out, text_lengths[i]);
      put32(out, std::uint32_t(s.messages.size()));
      put32(out, 0);  // valid
    }
    out += body;
    return true;
  }

 private:
  const char* file_;
  char* err_;
  int err_size_;
  std::vector<SrcSet> sets_;
  bool names_;
  std::string pending_;  // a name waiting for its message
  int pending_line_ = 0;
  std::vector<std::string> names_seen_;

  bool take_name(int line, std::string_view rest) {
    std::size_t a = rest.find_first_not_of(" \t");
    std::size_t b = rest.find_last_not_of(" \t");
    std::string_view name = a == std::string_view::npos ? "" : rest.substr(a, b - a + 1);
    if (!pending_.empty()) return fail(pending_line_, "the name " + pending_ + " names no message");
    if (!valid_name(name)) {
      return fail(line, "a message name is k and a capital letter, then letters and digits: \"" +
                            std::string(name) + "\"");
    }
    for (const std::string& seen : names_seen_) {
      if (seen == name) return fail(line, "the name " + seen + " is given twice");
    }
    if (sets_.empty()) return fail(line, "the name " + std::string(name) + " comes before any $set");
    pending_ = name;
    pending_line_ = line;
    names_seen_.push_back(pending_);
    return true;
  }
};

void set_error(char* err, int err_size, const std::string& text) {
  if (err != nullptr && err_size > 0) bounded_copy(err, std::size_t(err_size), text);
}


// Reads a source into the parser, joining continued lines. Returns 0, 1 for a
// malformed source or 2 when it cannot be read.
int read_source(const char* src_path, Parser& p, char* err, int err_size) {
  std::ifstream in(src_path, std::ios::binary);
  if (!in) {
    set_error(err, err_size, std::string(src_path) + ": cannot be read: " + std::strerror(errno));
    return 2;
  }
  std::string raw;
  std::string logical;
  int line_no = 0;
  int logical_start = 0;
  bool continuing = false;
  while (std::getline(in, raw)) {
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!continuing) {
      logical.clear();
      logical_start = line_no;
    }
    if (!raw.empty() && raw.back() == '\\') {
      raw.pop_back();
      logical += raw;
      continuing = true;
      continue;
    }
    logical += raw;
    continuing = false;
    if (!p.take(logical_start, logical)) return 1;
  }
  if (continuing && !p.take(logical_start, logical)) return 1;
  if (in.bad()) {
    set_error(err, err_size, std::string(src_path) + ": read error");
    return 2;
  }
  if (!p.finish(line_no)) return 1;
  return 0;
}

// A reader never sees a half-written file: replace_file writes it beside the
// target and renames it over it. Every user of the installation reads the
// catalogs.
int write_file(const char* out_path, const std::string& image, char* err, int err_size) {
  const int rc = replace_file(out_path, image, kCatalogMode);
  if (rc == IO_OK) return 0;
  const int saved = errno;
  set_error(err, err_size,
            std::string(out_path) + ": cannot be written: " +
                (rc == IO_ECREATE ? "no new file beside it: " : "") + std::strerror(saved));
  return 2;
}

std::string names_header(const std::string& source_name, const std::string& catalog, int catalog_no,
                         const std::vector<SrcSet>& sets) {
  std::string guard = "VZ_MSGNAMES_";
  for (char c : catalog) guard += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  guard += "_H";
  std::string named;
  std::string table;
  for (const SrcSet& s : sets) {
    const std::string set = std::to_string(std::uint32_t(catalog_no) * kSetsPerCatalog + s.number);
    for (const SrcMessage& m : s.messages) {
      const std::string number = std::to_string(m.number);
      const std::string args = std::to_string(highest_argument(m.text));
      if (!m.name.empty()) {
        named += "inline constexpr Named<" + set + ", " + number + ", " + args + "> " + m.name + "{};\n";
      }
      table += "    {" + set + ", " + number + ", " + args + ", \"" + m.name + "\"},\n";
    }
  }
  return "// Generated from " + source_name + " by the catalog compiler; edit the source.\n"
         "#ifndef " + guard + "\n#define " + guard + "\n\n"
         "#include \"utils/src/libs/msg/msg.h\"\n\n"
         "namespace msg::" + catalog + " {\n\n" + named +
         "\n// Every message of the source: set as issued, number, highest argument, name.\n"
         "inline constexpr CatalogEntry kMessages[] = {\n" + table + "};\n\n"
         "}  // namespace msg::" + catalog + "\n\n#endif\n";
}

}  // namespace

const char* catalog_name(int catalog_number) {
  if (catalog_number < 0 || catalog_number >= kCatalogCount) return "";
  return kCatalogNames[catalog_number];
}

int catalog_compile(const char* src_path, const char* out_path, char* err, int err_size) {
  set_error(err, err_size, "");
  if (src_path == nullptr || out_path == nullptr) {
    set_error(err, err_size, "no source or output file named");
    return 2;
  }
  Parser p(src_path, err, err_size);
  if (int rc = read_source(src_path, p, err, err_size); rc != 0) return rc;
  std::string image;
  if (!p.build(image)) return 1;
  return write_file(out_path, image, err, err_size);
}

int catalog_write_names(const char* src_path, const char* catalog, const char* out_path, char* err,
                        int err_size) {
  set_error(err, err_size, "");
  if (src_path == nullptr || catalog == nullptr || out_path == nullptr) {
    set_error(err, err_size, "no source, catalog or output file named");
    return 2;
  }
  int catalog_no = -1;
  for (int i = 1; i < kCatalogCount; ++i) {
    if (std::strcmp(kCatalogNames[i], catalog) == 0) catalog_no = i;
  }
  if (catalog_no < 0) {
    set_error(err, err_size, std::string(catalog) + ": not a catalog of this installation");
    return 1;
  }
  Parser p(src_path, err, err_size, true);
  if (int rc = read_source(src_path, p, err, err_size); rc != 0) return rc;
  for (const SrcSet& s : p.sets()) {
    if (s.number >= kSetsPerCatalog) {
      set_error(err, err_size, std::string(src_path) + ": set " + std::to_string(s.number) +
                                   " cannot be issued: sets of a catalog are numbered below 1000");
      return 1;
    }
  }
  std::string source_name = src_path;
  if (std::size_t slash = source_name.rfind('/'); slash != std::string::npos) source_name.erase(0, slash + 1);
  const std::string header = names_header(source_name, catalog, catalog_no, p.sets());
  // An unchanged header keeps its time stamp, so that editing a text does not
  // rebuild every user of the names.
  std::ifstream old(out_path, std::ios::binary);
  std::string existing((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (old && existing == header) return 0;
  return write_file(out_path, header, err, err_size);
}
