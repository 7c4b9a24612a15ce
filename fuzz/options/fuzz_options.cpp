// Arbitrary bytes as the options files of an installation (localopts and
// kovrin/globalopts) and as lines for the word splitter. The files are read
// through m_get_opts for every option code, the workstation names and the
// keyword searches; the splitter cuts the bytes with the option files' sets,
// the schedule list's sets and sets taken from the input. Beside the
// sanitizers' checks: every value ends inside its 256-byte buffer, flags are 0
// or 1, names are at most 16 upper-case characters, and each word is a piece
// of the line that was split, ended by a character of the set it names.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "src/libs/opts/opts.h"

namespace {

using vz_fuzz::write_file;

std::string g_home;

void check_value(const char* value) {
  if (std::memchr(value, '\0', kOptValueSize) == nullptr) std::abort();
}

void check_flag(int flag) {
  if (flag != 0 && flag != 1) std::abort();
}

void check_name(const char* name) {
  const std::size_t n = strnlen(name, kCpuNameMax + 1);
  if (n > static_cast<std::size_t>(kCpuNameMax)) std::abort();
  for (std::size_t i = 0; i < n; ++i) {
    if (name[i] >= 'a' && name[i] <= 'z') std::abort();
  }
}

// One option of each kind of the table (text, 16-bit, carry-forward, yes/no,
// 32-bit, IP validation, constant yes), in one call as a program fetching
// several options makes it, around codes outside the table that must be
// skipped without taking a flag.
void read_options() {
  union Value {
    char text[kOptValueSize];
    short number16;
    int number32;
    char flag;
  };
  constexpr int kCodes[] = {OPT_COMPANY, OPT_START, OPT_CARRYFORWARD, OPT_SKIPINSTALLATION,
                            OPT_JMJOBTABLESIZE, OPT_NMIPVALIDATE, OPT_CONSTANT_YES,
                            OPT_VORTALADIRECTORY};
  constexpr int kCount = sizeof kCodes / sizeof kCodes[0];
  static Value v[kCount + 2];
  std::memset(v, 0x5A, sizeof v);
  int flags[kCount + 1];
  for (int& f : flags) f = 7;
  m_get_opts(flags, kCodes[0], &v[0], kCodes[1], &v[1], 78, &v[kCount], kCodes[2], &v[2],
             kCodes[3], &v[3], kCodes[4], &v[4], kCodes[5], &v[5], -1, &v[kCount + 1], kCodes[6],
             &v[6], kCodes[7], &v[7], 0);
  for (int i = 0; i < kCount; ++i) {
    check_flag(flags[i]);
    // A text option may fill its whole buffer, but must end it; the others
    // leave its last byte alone.
    const char* text = v[i].text;
    if (std::memchr(text, '\0', kOptValueSize) == nullptr && text[kOptValueSize - 1] != 0x5A) {
      std::abort();
    }
  }
  if (flags[kCount] != 7) std::abort();
  // The codes outside the table leave their destinations alone.
  if (v[kCount].text[0] != 0x5A || v[kCount + 1].text[0] != 0x5A) std::abort();
  // Fixed kinds: a carry-forward mode is 0, 1 or 2, a yes/no is 0 or 1.
  if (v[2].number16 < 0 || v[2].number16 > 2) std::abort();
  if (v[3].flag != 0 && v[3].flag != 1) std::abort();
  if (v[6].flag != 1) std::abort();
  char date_format[kOptValueSize];
  if (u_get_date_format_opt(date_format) == 0) check_value(date_format);
  char sync_level[kOptValueSize];
  if (u_get_sync_level(sync_level) == 0) check_value(sync_level);
  char name[kCpuNameMax + 1];
  reset_cpu_names();
  check_name(u_get_this_cpu(name));
  check_name(m_get_master_cpu(name));
  char db_file[kQualPathMax] = "mastsked";
  qualify_database_filename(DBFILE_DATABASE, db_file);
  if (std::memchr(db_file, '\0', sizeof db_file) == nullptr) std::abort();
}

// A key taken from the input and a few fixed ones through the two searches,
// which must agree.
void search_keys(FILE* file, const std::string& input_key) {
  const char* const keys[] = {"thiscpu", "master", "start", "dateformat", "superusertest"};
  std::vector<std::string> all(std::begin(keys), std::end(keys));
  all.push_back(input_key);
  for (const std::string& k : all) {
    std::vector<char> key1(k.begin(), k.end());
    key1.push_back('\0');
    std::vector<char> key2 = key1;
    char value1[kOptValueSize];
    char value2[kOptValueSize];
    const int found = find_keyword(file, key1.data(), value1);
    lookup_keyword(key2.data(), file, value2);
    if (found != 0 && found != 1) std::abort();
    check_value(value1);
    check_value(value2);
    if (std::strcmp(value1, value2) != 0) std::abort();
    if (found == 0 && value1[0] != '\0') std::abort();
  }
}

void check_words(const char* line, std::size_t n, const token_ctl* ctl, const token_list& words) {
  if (words.count < 0 || static_cast<std::size_t>(words.count) > n + 1) std::abort();
  const std::string whole(line, n);
  for (int i = 0; i < words.count; ++i) {
    const token_word& w = words.words[i];
    if (w.text == nullptr || w.length < 0 || std::strlen(w.text) != static_cast<std::size_t>(w.length)) {
      std::abort();
    }
    if (whole.find(std::string(w.text, static_cast<std::size_t>(w.length))) == std::string::npos) {
      std::abort();
    }
    const char c = w.end_char;
    switch (w.end_set) {
      case TOKEN_END_NONE:
        if (c != '\0') std::abort();
        break;
      case TOKEN_END_SEPARATOR:
        if (c == '\0' || std::strchr(ctl->separators, c) == nullptr) std::abort();
        break;
      case TOKEN_END_REST_OF_LINE:
        if (c == '\0' || std::strchr(ctl->rest_of_line, c) == nullptr) std::abort();
        // The rest of the line is one word, the last.
        if (i != words.count - 2) std::abort();
        break;
      default:
        std::abort();
    }
  }
}

// Splits the bytes exactly as long as they are (no terminator), so a read past
// the given length is caught, and again as a terminated text.
void split(const std::uint8_t* data, std::size_t size, const token_ctl* ctl) {
  token_list words{};
  if (size > 0) {
    std::vector<char> exact(data, data + size);
    if (tokenize(exact.data(), static_cast<int>(size), ctl, &words) == nullptr) std::abort();
    check_words(exact.data(), strnlen(exact.data(), size), ctl, words);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  if (tokenize(text.c_str(), 0, ctl, &words) == nullptr) std::abort();
  check_words(text.c_str(), std::strlen(text.c_str()), ctl, words);
  free_token_list(&words);
  if (words.count != 0 || words.words != nullptr) std::abort();
}

struct CtlFree {
  void operator()(token_ctl* c) const { std::free(c); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_home = vz_fuzz::scratch_dir("fuzz_options");
  std::filesystem::create_directories(g_home + "/kovrin");
  std::filesystem::create_directories(g_home + "/bin");
  // The home directory is the one above the program's own folder.
  std::string program = g_home + "/bin/vezerira";
  char* argv[] = {program.data(), nullptr};
  qual_file(argv);
  setUseQualHome(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  ++data;
  --size;

  // As files: both options files hold the input, or only one of them.
  const std::string local = g_home + "/localopts";
  const std::string global = g_home + "/kovrin/globalopts";
  ::unlink(local.c_str());
  ::unlink(global.c_str());
  if ((control & 1) == 0 && !write_file(local, data, size)) return 0;
  if ((control & 2) == 0 && !write_file(global, data, size)) return 0;
  read_options();

  if (FILE* file = u_open_opts_file("localopts")) {
    // The first run of letters of the input as a key of its own.
    std::string key;
    for (std::size_t i = 0; i < size && key.size() < 40; ++i) {
      const char c = static_cast<char>(data[i]);
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        if (!key.empty()) break;
        continue;
      }
      key += c;
    }
    search_keys(file, key);
    std::fclose(file);
  }

  // As lines for the splitter: the options files' sets, the schedule list's,
  // and sets spelled by the input's last bytes.
  std::unique_ptr<token_ctl, CtlFree> options(
      token_control(0, " \t\n=", "#", nullptr, 0, 0, 0, 0, 0, 0));
  std::unique_ptr<token_ctl, CtlFree> scheds(
      token_control(0, "#\n", "*", nullptr, 0, 0, 0, 0, 0, 0));
  if (!options || !scheds) std::abort();
  split(data, size, options.get());
  split(data, size, scheds.get());
  if (size >= 4) {
    const std::string separators(reinterpret_cast<const char*>(data + size - 4), 2);
    const std::string rest(reinterpret_cast<const char*>(data + size - 2), 2);
    std::unique_ptr<token_ctl, CtlFree> own(token_control(
        0, separators.c_str(), rest.c_str(), "", 0, 0, 0, 0, 0, 0));
    if (!own) std::abort();
    split(data, size - 4, own.get());
  }
  return 0;
}
