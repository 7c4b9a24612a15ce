// Arbitrary bytes as the options files of an installation (localopts and
// kovrin/globalopts) and as lines for the word splitter. The files are read
// through m_get_opts for every option code, the workstation names and the
// keyword searches; the splitter cuts the bytes with the option files' sets,
// the schedule list's sets and sets taken from the input. Beside the
// sanitizers' checks: every value ends inside its 256-byte buffer, flags are 0
// or 1, names are at most 16 upper-case characters, and each word is a piece
// of the line that was split, ended by a character of the set it names.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/libs/opts/opts.h"

namespace {

std::string g_home;

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  ::close(fd);
  return done == size;
}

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

// Every option through the table, each into a destination of its own kind.
void read_all_options() {
  union Value {
    char text[kOptValueSize];
    short number16;
    int number32;
    char flag;
  };
  // One call for the whole table, as a program fetching many options makes it.
  static Value v[kOptCount + 1];
  std::memset(v, 0x5A, sizeof v);
  int flags[kOptCount + 1];
  for (int& f : flags) f = 7;
  static_assert(kOptCount == 77, "every option code is requested below");
  m_get_opts(flags,
      1, &v[1], 2, &v[2], 3, &v[3], 4, &v[4], 5, &v[5], 6, &v[6], 7, &v[7], 8, &v[8], 9, &v[9],
      10, &v[10], 11, &v[11], 12, &v[12], 13, &v[13], 14, &v[14], 15, &v[15], 16, &v[16],
      17, &v[17], 18, &v[18], 19, &v[19], 20, &v[20], 21, &v[21], 22, &v[22], 23, &v[23],
      24, &v[24], 25, &v[25], 26, &v[26], 27, &v[27], 28, &v[28], 29, &v[29], 30, &v[30],
      31, &v[31], 32, &v[32], 33, &v[33], 34, &v[34], 35, &v[35], 36, &v[36], 37, &v[37],
      38, &v[38], 39, &v[39], 40, &v[40], 41, &v[41], 42, &v[42], 43, &v[43], 44, &v[44],
      45, &v[45], 46, &v[46], 47, &v[47], 48, &v[48], 49, &v[49], 50, &v[50], 51, &v[51],
      52, &v[52], 53, &v[53], 54, &v[54], 55, &v[55], 56, &v[56], 57, &v[57], 58, &v[58],
      59, &v[59], 60, &v[60], 61, &v[61], 62, &v[62], 63, &v[63], 64, &v[64], 65, &v[65],
      66, &v[66], 67, &v[67], 68, &v[68], 69, &v[69], 70, &v[70], 71, &v[71], 72, &v[72],
      73, &v[73], 74, &v[74], 75, &v[75], 76, &v[76], 77, &v[77], 0);
  for (int code = 1; code <= kOptCount; ++code) {
    check_flag(flags[code - 1]);
    // A text option may fill its whole buffer, but must end it; the others
    // leave its last byte alone.
    const char* text = v[code].text;
    if (std::memchr(text, '\0', kOptValueSize) == nullptr && text[kOptValueSize - 1] != 0x5A) {
      std::abort();
    }
  }
  if (flags[kOptCount] != 7) std::abort();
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
  char dir[] = "/dev/shm/fuzz_optionsXXXXXX";
  char fallback[] = "/tmp/fuzz_optionsXXXXXX";
  const char* made = mkdtemp(dir);
  if (made == nullptr) made = mkdtemp(fallback);
  if (made == nullptr) std::abort();
  g_home = made;
  static std::string scratch = made;
  std::atexit([] { std::filesystem::remove_all(scratch); });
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
  read_all_options();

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
