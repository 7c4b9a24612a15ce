// The security compiler: the text form of an installation's security rules
// into the compiled file that security_okay reads.
//
// The text form, one item per line:
//
//   # Lines starting with "#" are comments; blank lines are ignored.
//   USER admins                        start of a user section; the name (at most
//                                      36 characters, no blanks) also enciphers the
//                                      section; "USER" alone gives an unnamed one
//     CPU=@ LOGON=alice,bob            a user selection line
//     ~CPU=WS02 GROUP=staff,$USERGROUPS   another one
//   BEGIN                              the object statements follow
//     FILE NAME=PRODSKED ACCESS=BUILD,DISPLAY
//     SCHEDULE CPU=$THISCPU NAME=@ ACCESS=@
//   END                                end of the section
//
// A section applies to the running user when any of its selection lines
// matches; a line matches when every group on it passes. The first section
// that applies is the user's whole profile: later sections are never read for
// that user, even if they would grant more.
//
// Groups, separated by blanks: ATTRIBUTE=value[,value...]. A plain group (an
// optional "+" before it) passes when any value matches; a group with "~"
// before it passes when none does. Selection lines use CPU, LOGON and GROUP;
// statements use the attributes their object allows (NAME and CPU are the ones
// the checks decide; a statement with any other attribute never grants).
// Values are patterns: "@" any text, "?" any character, "#", "$" or "%" a
// digit, "~" a letter, "^" a white-space character; case is kept. A value
// "$NAME" where NAME starts with a letter is a variable (THISCPU, MASTER,
// REMOTES, SLAVES, USER, OWNER, JCLOWNER, JCLLOGON, USERGROUPS, JCLGROUP,
// SEC_FNAME, FRAMEWORK) standing for its values at check time. A value in
// double quotes is a pattern taken as written, with blanks, commas or a
// leading "$". Empty values are refused, since an empty pattern matches
// everything.
//
// A statement is an object keyword (JOB, SCHEDULE, PROMPT, RESOURCE, CPU,
// CALENDAR, SECURITY, PARAMETER, FILE or DATABASE, USEROBJ), its groups, and
// last ACCESS= with the granted actions, each of which must apply to the object;
// ACCESS=@ grants every action that applies to it. FILE names are compared in
// upper case (the last component of the path, without its extension), so NAME
// values of FILE statements may not contain lower-case letters.
//
// Keywords may be written in any letter case. Errors are reported as
// "file:line: reason"; nothing is written unless the whole text compiles. The
// output replaces the target in one step (written beside it, then renamed).
#include "src/libs/security/security.h"
#include "src/libs/security/security_int.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/src/libs/io/io.h"
#include "utils/src/libs/text/text.h"

using namespace security_detail;

namespace {

constexpr int kMaxValueLen = 254;
constexpr const char* kActionKeyword = "ACCESS";

struct CompileError {
  int line = 0;
  std::string reason;
};

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Splits a line at blanks outside double quotes; quotes stay in the words.
bool split_words(std::string_view line, std::vector<std::string>* words, std::string* why) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string w;
    bool quoted = false;
    while (i < line.size() && (quoted || !std::isspace(static_cast<unsigned char>(line[i])))) {
      if (line[i] == '"') quoted = !quoted;
      w += line[i++];
    }
    if (quoted) {
      *why = "unclosed quote";
      return false;
    }
    words->push_back(std::move(w));
  }
  return true;
}

// Splits a value list at commas outside double quotes.
std::vector<std::string> split_values(std::string_view list) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : list) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

bool encode_value(const std::string& raw, std::vector<unsigned char>* out, std::string* why) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string pat = raw.substr(1, raw.size() - 2);
    if (pat.find('"') != std::string::npos) {
      *why = "misplaced quote in value " + raw;
      return false;
    }
    if (pat.empty()) {
      *why = "empty value";
      return false;
    }
    if (pat.size() > kMaxValueLen) {
      *why = "value longer than 254 characters";
      return false;
    }
    out->push_back(static_cast<unsigned char>(pat.size()));
    out->insert(out->end(), pat.begin(), pat.end());
    return true;
  }
  if (raw.find('"') != std::string::npos) {
    *why = "misplaced quote in value " + raw;
    return false;
  }
  if (raw.empty()) {
    *why = "empty value";
    return false;
  }
  if (raw[0] == '$' && raw.size() > 1 && std::isalpha(static_cast<unsigned char>(raw[1]))) {
    int code = sec_keyword_code(SEC_CLASS_VARIABLES, upper(raw.substr(1)).c_str());
    if (code < 0) {
      *why = "unknown variable " + raw;
      return false;
    }
    out->push_back(kSecValueVariable);
    out->push_back(static_cast<unsigned char>(code));
    return true;
  }
  if (raw.size() > kMaxValueLen) {
    *why = "value longer than 254 characters";
    return false;
  }
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) {
      *why = "control character in value";
      return false;
    }
  out->push_back(static_cast<unsigned char>(raw.size()));
  out->insert(out->end(), raw.begin(), raw.end());
  return true;
}

// Encodes the groups of a selection line (object USER) or of a statement of
// object into clause bytes; for statements the ACCESS= word is required last.
bool encode_clause(const std::vector<std::string>& words, std::size_t first, int object,
                   std::vector<unsigned char>* out, std::string* why) {
  const bool statement = object != SEC_OBJ_USER;
  bool have_actions = false;
  int group_count = 0;
  for (std::size_t w = first; w < words.size(); ++w) {
    std::string_view word = words[w];
    if (have_actions) {
      *why = "ACCESS= must end the statement";
      return false;
    }
    unsigned char sep = kSecGroupPlain;
    if (!word.empty() && (word[0] == '~' || word[0] == '+')) {
      sep = static_cast<unsigned char>(word[0]);
      word.remove_prefix(1);
    }
    std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      *why = "expected ATTRIBUTE=value, found " + std::string(words[w]);
      return false;
    }
    std::string key = upper(word.substr(0, eq));
    std::vector<std::string> values = split_values(word.substr(eq + 1));
    if (key == kActionKeyword) {
      if (!statement) {
        *why = "ACCESS= in a user selection";
        return false;
      }
      if (sep == kSecGroupNegated) {
        *why = "ACCESS= cannot be negated";
        return false;
      }
      std::vector<unsigned char> acts;
      for (const std::string& v : values) {
        if (v == "@") {
          for (int a = SEC_ACT_ADD; a <= SEC_ACT_LIST; ++a)
            if (sec_action_applies(a, object) &&
                std::find(acts.begin(), acts.end(), a) == acts.end())
              acts.push_back(static_cast<unsigned char>(a));
          continue;
        }
        int a = sec_keyword_code(SEC_CLASS_ACTIONS, upper(v).c_str());
        if (a < 0) {
          *why = v.empty() ? std::string("empty action") : "unknown action " + v;
          return false;
        }
        if (!sec_action_applies(a, object)) {
          *why = "action " + upper(v) + " does not apply to " +
                 sec_keyword_name(SEC_CLASS_OBJECTS, object);
          return false;
        }
        if (std::find(acts.begin(), acts.end(), a) == acts.end())
          acts.push_back(static_cast<unsigned char>(a));
      }
      out->push_back(kSecActionsFollow);
      out->insert(out->end(), acts.begin(), acts.end());
      have_actions = true;
      continue;
    }
    int attr = sec_keyword_code(SEC_CLASS_ATTRIBUTES, key.c_str());
    if (attr < 0) {
      *why = "unknown attribute " + key;
      return false;
    }
    if (!sec_attribute_allowed(attr, object)) {
      *why = "attribute " + key + " is not allowed " +
             (statement ? "in " + std::string(sec_keyword_name(SEC_CLASS_OBJECTS, object)) +
                              " statements"
                        : std::string("in a user selection"));
      return false;
    }
    out->push_back(sep);
    out->push_back(static_cast<unsigned char>(attr));
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out->push_back(kSecValueNext);
      const std::string& v = values[i];
      if (object == SEC_OBJ_FILE && attr == SEC_ATTR_NAME &&
          std::any_of(v.begin(), v.end(), [](unsigned char c) { return std::islower(c); })) {
        *why = "FILE names are compared in upper case: " + v;
        return false;
      }
      if (!encode_value(v, out, why)) return false;
    }
    ++group_count;
  }
  if (statement && !have_actions) {
    *why = "statement without ACCESS=";
    return false;
  }
  if (!statement && group_count == 0) {
    *why = "empty user selection";
    return false;
  }
  if (out->size() > static_cast<std::size_t>(kSecBlockMax)) {
    *why = "clause longer than 1024 bytes";
    return false;
  }
  return true;
}

void put_hex4(std::string* out, unsigned int v) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(v >> shift) & 0xF];
}

struct Section {
  int line = 0;
  std::string name;
  std::string blocks;   // enciphered blocks with their headers
  bool begun = false;
  int selections = 0;
};

void add_block(Section* s, int type, const std::vector<unsigned char>& plain,
               const std::string& default_key) {
  unsigned int sum = 0;
  for (unsigned char c : plain) sum += c;
  std::vector<unsigned char> data = plain;
  sec_encipher(s->name, default_key, data.data(), static_cast<int>(data.size()));
  put_hex4(&s->blocks, static_cast<unsigned int>(data.size() + kBlockHeaderLen));
  put_hex4(&s->blocks, sum & 0xFFFF);
  s->blocks += static_cast<char>(type);
  s->blocks.append(reinterpret_cast<const char*>(data.data()), data.size());
}

bool finish_section(const Section& s, std::string* out, std::string* why) {
  std::string name = s.name;
  name.resize(kSecSectionNameWidth, ' ');
  std::size_t len = kRecordHeaderLen + name.size() + s.blocks.size();
  if (len > kMaxSectionLen) {
    *why = "section " + s.name + " longer than 65535 bytes";
    return false;
  }
  unsigned int sum = 0;
  for (unsigned char c : name) sum += c;
  for (unsigned char c : s.blocks) sum += c;
  put_hex4(out, static_cast<unsigned int>(len));
  put_hex4(out, sum & 0xFFFF);
  *out += kSectionType;
  *out += name;
  *out += s.blocks;
  return true;
}

std::string header_line() {
  std::string logon;
  struct passwd pw, *pwp = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &pwp) == 0 && pwp != nullptr)
    logon = pwp->pw_name;
  std::time_t now = std::time(nullptr);
  struct tm tmv;
  char date[16] = "", hhmm[8] = "";
  if (::localtime_r(&now, &tmv) != nullptr) {
    std::strftime(date, sizeof date, "%Y%m%d", &tmv);
    std::strftime(hhmm, sizeof hhmm, "%H%M", &tmv);
  }
  char line[kHeaderLineLen];
  std::memcpy(line, kHeaderTag, 4);
  std::memcpy(line + 4, kHeaderVersion, 4);
  str_to_pac(line + 8, 8, logon);
  str_to_pac(line + 16, 8, date);
  str_to_pac(line + 24, 4, hhmm);
  line[kHeaderLineLen - 1] = '\n';
  return std::string(line, sizeof line);
}

bool compile_text(const std::string& text, std::string* out, CompileError* err) {
  const std::string default_key = sec_default_key();
  *out = header_line();
  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  bool in_section = false;
  Section sec;
  auto bad = [&](std::string reason) {
    err->line = lineno;
    err->reason = std::move(reason);
    return false;
  };
  while (std::getline(in, line)) {
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) return bad("NUL byte in line");
    std::vector<std::string> words;
    std::string why;
    if (!split_words(line, &words, &why)) return bad(why);
    if (words.empty() || words[0][0] == '#') continue;
    std::string kw = upper(words[0]);
    if (kw == "USER") {
      if (in_section) return bad("USER inside section " + sec.name + " (END missing)");
      if (words.size() > 2) return bad("section name with blanks");
      sec = Section{};
      sec.line = lineno;
      if (words.size() == 2) {
        sec.name = words[1];
        if (sec.name.find('"') != std::string::npos) return bad("quote in section name");
        if (sec.name.size() > static_cast<std::size_t>(kSecSectionNameWidth))
          return bad("section name longer than 36 characters");
      }
      in_section = true;
      continue;
    }
    if (!in_section) return bad("expected USER, found " + words[0]);
    if (kw == "BEGIN") {
      if (words.size() > 1) return bad("text after BEGIN");
      if (sec.begun) return bad("second BEGIN");
      if (sec.selections == 0) return bad("BEGIN without a user selection line");
      add_block(&sec, SEC_OBJ_BEGIN, {}, default_key);
      sec.begun = true;
      continue;
    }
    if (kw == "END") {
      if (words.size() > 1) return bad("text after END");
      if (!sec.begun) return bad("END without BEGIN");
      add_block(&sec, SEC_OBJ_END, {}, default_key);
      if (!finish_section(sec, out, &why)) return bad(why);
      in_section = false;
      continue;
    }
    std::vector<unsigned char> clause;
    if (!sec.begun) {
      if (!encode_clause(words, 0, SEC_OBJ_USER, &clause, &why)) return bad(why);
      add_block(&sec, SEC_OBJ_USER, clause, default_key);
      ++sec.selections;
      continue;
    }
    int object = sec_keyword_code(SEC_CLASS_OBJECTS, kw.c_str());
    if (object < SEC_OBJ_JOB || (object >= SEC_OBJ_USER && object <= SEC_OBJ_ACCESS) ||
        object > SEC_OBJ_USEROBJ)
      return bad("unknown object " + words[0]);
    if (!encode_clause(words, 1, object, &clause, &why)) return bad(why);
    add_block(&sec, object, clause, default_key);
  }
  if (in_section) {
    lineno = sec.line;
    return bad("section " + sec.name + " has no END");
  }
  return true;
}

void set_err(char* err, int err_size, const std::string& text) {
  if (err != nullptr && err_size > 0) bounded_copy(err, static_cast<std::size_t>(err_size), text);
}

// A user name goes into the default text only if it matches itself and nothing
// else as a pattern and needs no quoting.
bool plain_name(std::string_view user) {
  if (user.empty() || user.size() > kMaxValueLen) return false;
  for (unsigned char c : user)
    if (c <= 0x20 || c >= 0x7F || std::strchr("@?#$%^~,\"", c) != nullptr) return false;
  return true;
}

}  // namespace

int sec_compile_text(const std::string& text, const char* src_name, const char* out_path,
                     char* err, int err_size) {
  set_err(err, err_size, "");
  std::string compiled;
  CompileError ce;
  if (!compile_text(text, &compiled, &ce)) {
    set_err(err, err_size,
            std::string(src_name ? src_name : "-") + ":" + std::to_string(ce.line) + ": " +
                ce.reason);
    return -1;
  }
  if (out_path == nullptr) {
    set_err(err, err_size, "no output file");
    return -1;
  }
  // Every program of the installation reads the security file.
  if (replace_file(out_path, compiled, 0644) != IO_OK) {
    set_err(err, err_size, std::string(out_path) + ": " + std::strerror(errno));
    return -1;
  }
  return 0;
}

int sec_compile(const char* src_path, const char* out_path, char* err, int err_size) {
  if (src_path == nullptr) {
    set_err(err, err_size, "no source file");
    return -1;
  }
  std::ifstream in(src_path, std::ios::binary);
  if (!in) {
    set_err(err, err_size, std::string(src_path) + ": " + std::strerror(errno));
    return -1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    set_err(err, err_size, std::string(src_path) + ": read error");
    return -1;
  }
  return sec_compile_text(text.str(), src_path, out_path, err, err_size);
}

std::string sec_default_source(const char* user) {
  std::string logons = "root";
  std::string_view u = user != nullptr ? user : "";
  if (plain_name(u) && u != "root") logons = std::string(u) + ",root";
  std::string s;
  s += "# Security rules of this installation. Compile after a change with\n";
  s += "#   vezerira-admin compile-security SOURCE\n";
  s += "# The installing user and root build the production schedule and keep\n";
  s += "# the schedules, jobs and calendars of the database.\n";
  s += "USER installation\n";
  s += "  CPU=@ LOGON=" + logons + "\n";
  s += "BEGIN\n";
  s += "  FILE NAME=PRODSKED ACCESS=BUILD,DISPLAY,MODIFY,DELETE\n";
  s += "  SCHEDULE CPU=@ NAME=@ ACCESS=@\n";
  s += "  JOB CPU=@ NAME=@ ACCESS=@\n";
  s += "  CALENDAR NAME=@ ACCESS=@\n";
  s += "END\n";
  return s;
}
