// Time-zone names and compiled zone files. The first byte chooses what the
// rest is: a name looked up in a zone directory of the build's own zone files,
// or the bytes of a compiled zone file placed under names of its own, then
// loaded by name and, now and then, by name after ':' and by full path. Beside the sanitizers' checks: the
// mapped name always ends inside the caller's buffer, an identifier maps in
// any mix of case, and a name's verdict does not depend on how it is reached.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "utils/src/libs/tz/tz.h"

namespace {

using vz_fuzz::write_file;

std::string g_dir;        // scratch zone directory
std::string g_file_zone;  // the start of the fuzzed files' names

void check_map(const std::string& name, int size) {
  std::vector<char> result(static_cast<std::size_t>(size) + 16, 'G');
  const int rc = libtz_map_jdk117_name(name.c_str(), result.data(), size);
  if (rc != 1 && rc != -1) std::abort();
  for (std::size_t i = static_cast<std::size_t>(size); i < result.size(); ++i) {
    if (result[i] != 'G') std::abort();
  }
  if (size > 0 && std::memchr(result.data(), '\0', static_cast<std::size_t>(size)) == nullptr) {
    std::abort();
  }
  // The identifiers are three letters; the same letters in another case map alike.
  std::string flipped = name;
  for (char& c : flipped) {
    const unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  char again[64];
  if (libtz_map_jdk117_name(flipped.c_str(), again, sizeof again) != rc) std::abort();
  if (rc == 1 && name.size() != 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = vz_fuzz::scratch_dir("fuzz_zone");
  std::filesystem::create_directories(g_dir + "/Europe");
  std::filesystem::create_directories(g_dir + "/Fuzz");
  g_file_zone = "Fuzz/Zone";
  // The build's zone files, when the tree is known, so that names reach real
  // files too; UTC always comes from the system.
  std::error_code ec;
  if (const char* tree = std::getenv("VZ_TREE")) {
    std::filesystem::copy(std::string(tree) + "/zoneinfo", g_dir,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing, ec);
  }
  std::filesystem::copy_file("/usr/share/zoneinfo/UTC", g_dir + "/UTC",
                             std::filesystem::copy_options::overwrite_existing, ec);
  libtz_set_zone_dir(g_dir.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  ++data;
  --size;

  if ((control & 1) == 0) {
    // A name, cut at its first NUL as the parser would hand it over.
    std::string name(reinterpret_cast<const char*>(data), size);
    name.resize(std::strlen(name.c_str()));
    check_map(name, (control >> 1) % 40);
    const int strict = libtz_valid_timezone(name.c_str(), 1);
    const int loose = libtz_valid_timezone(name.c_str(), 0);
    if (strict != 0 && strict != -1 && strict != -2) std::abort();
    if (loose != 0 && loose != -1 && loose != -2) std::abort();
    if ((strict == -2) != name.empty() || (loose == -2) != name.empty()) std::abort();
    // Strict mode accepts a subset of what the loose mode accepts.
    if (strict == 0 && loose != 0) std::abort();
    char region[64];
    if (strict == 0 && libtz_map_jdk117_name(name.c_str(), region, sizeof region) != 1) std::abort();
    return 0;
  }

  // A compiled zone file: the same verdict through a name of its own, and
  // now and then through the same name after ':' and through its full path.
  // The zone reader keeps every zone it loaded by name for the life of the
  // process (so does a program, for the few names it meets), so each input
  // gets names that no earlier input used, and the memory of the run grows
  // with the number of inputs; the other two forms are tried on every 16th
  // input only, to slow that growth.
  static unsigned long serial = 0;
  ++serial;
  const std::string name = g_file_zone + std::to_string(serial);
  const std::string own_path = g_dir + "/" + name;
  if (!write_file(own_path, data, size)) return 0;
  const int by_name = libtz_valid_timezone(name.c_str(), 0);
  ::unlink(own_path.c_str());
  if (by_name != 0 && by_name != -1) std::abort();
  if (serial % 16 == 0) {
    const std::string colon_name = g_file_zone + "c" + std::to_string(serial);
    const std::string colon_path = g_dir + "/" + colon_name;
    const std::string full_path = g_dir + "/" + g_file_zone + "p" + std::to_string(serial);
    if (!write_file(colon_path, data, size) || !write_file(full_path, data, size)) return 0;
    const int by_colon = libtz_valid_timezone((":" + colon_name).c_str(), 0);
    const int by_path = libtz_valid_timezone(full_path.c_str(), 0);
    ::unlink(colon_path.c_str());
    ::unlink(full_path.c_str());
    if (by_colon != by_name || by_path != by_name) std::abort();
  }
  if (libtz_valid_timezone("ect", 1) != libtz_valid_timezone("Europe/Paris", 0)) std::abort();
  // The region name alone is never an identifier.
  if (libtz_valid_timezone("Europe/Paris", 1) != -1) std::abort();
  return 0;
}
