// Time-zone names of schedule texts: three-letter identifiers mapped to region
// zones, whose compiled zone files are loaded from the installation's own
// zoneinfo directory (never the system's), so that every workstation of the
// network judges a name the same way.
#include "utils/src/libs/tz/tz.h"

#include <unistd.h>

#include <cctz/time_zone.h>

#include <cctype>
#include <cstring>
#include <string>

#include "src/libs/opts/opts.h"
#include "utils/src/libs/text/text.h"

namespace {

struct ZoneId {
  const char* id;
  const char* region;
};

// Searched in this order; the first equal identifier wins.
constexpr ZoneId kZoneIds[] = {
    {"GMT", "GMT"},
    {"UTC", "UTC"},
    {"ECT", "Europe/Paris"},
    {"EET", "Europe/Istanbul"},
    {"ART", "Africa/Cairo"},
    {"EAT", "Asia/Riyadh"},
    {"MET", "Asia/Tehran"},
    {"NET", "Asia/Yerevan"},
    {"PLT", "Asia/Karachi"},
    {"IST", "Asia/Calcutta"},
    {"BST", "Asia/Dacca"},
    {"VST", "Asia/Bangkok"},
    {"CTT", "Asia/Shanghai"},
    {"JST", "Asia/Tokyo"},
    {"ACT", "Australia/Darwin"},
    {"AET", "Australia/Sydney"},
    {"SST", "Pacific/Guadalcanal"},
    {"NST", "Pacific/Fiji"},
    {"MIT", "Pacific/Apia"},
    {"HST", "Pacific/Honolulu"},
    {"AST", "America/Anchorage"},
    {"PST", "America/Los_Angeles"},
    {"PNT", "America/Phoenix"},
    {"MST", "America/Denver"},
    {"CST", "America/Chicago"},
    {"EST", "America/New_York"},
    {"IET", "America/Indianapolis"},
    {"PRT", "America/Caracas"},
    {"CNT", "America/St_Johns"},
    {"AGT", "America/Buenos_Aires"},
    {"BET", "America/Sao_Paulo"},
    {"CAT", "Atlantic/Cape_Verde"},
};

constexpr std::size_t kPathMax = 4096;

std::string g_zone_dir_override;
bool g_have_override = false;

std::string zone_dir() {
  if (g_have_override) return g_zone_dir_override;
  char dir[kQualPathMax] = "./zoneinfo";
  if (qual_bindir_filename(dir, kQualPathMax - 1) < 0) return "/zoneinfo";
  return dir;
}

int load_zone(const char* name) {
  if (name[0] == ':') ++name;
  bool full_path = name[0] == '/';
  std::string path;
  if (full_path) {
    path = name;
  } else {
    path = zone_dir();
    path += '/';
    path += name;
  }
  if (path.size() >= kPathMax) return -1;
  if ((full_path || std::strchr(name, '.') != nullptr) && access(path.c_str(), R_OK) != 0)
    return -1;
  // An absolute path makes the reader take exactly this file (no system zone
  // database, no built-in UTC).
  if (path[0] != '/') {
    char cwd[kPathMax];
    if (getcwd(cwd, sizeof cwd) == nullptr) return -1;
    path = std::string(cwd) + "/" + path;
    if (path.size() >= kPathMax) return -1;
  }
  cctz::time_zone tz;
  return cctz::load_time_zone(path, &tz) ? 0 : -1;
}

}  // namespace

void libtz_set_zone_dir(const char* dir) {
  g_have_override = dir != nullptr;
  g_zone_dir_override = dir != nullptr ? dir : "";
}

int libtz_map_jdk117_name(const char* name, char* result, int result_size) {
  std::string upper = name != nullptr ? name : "";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const ZoneId& z : kZoneIds) {
    if (upper == z.id) {
      if (result != nullptr && result_size > 0)
        bounded_copy(result, static_cast<std::size_t>(result_size), z.region);
      return 1;
    }
  }
  if (result != nullptr && result_size > 0)
    bounded_copy(result, static_cast<std::size_t>(result_size), name != nullptr ? name : "");
  return -1;
}

int libtz_valid_timezone(const char* name, int strict) {
  if (name == nullptr || name[0] == '\0') return -2;
  char mapped[kPathMax];
  if (libtz_map_jdk117_name(name, mapped, sizeof mapped) < 0 && strict) return -1;
  if (std::strlen(name) >= kPathMax) return -1;
  return load_zone(mapped);
}
