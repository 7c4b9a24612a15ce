// Time-zone names of schedule texts: three-letter identifiers mapped to region
// zones, whose compiled zone files are loaded from the installation's own
// zoneinfo directory (never the system's), so that every workstation of the
// network judges a name the same way.
//
// A zone file is read here first, at most 7944 bytes of it, and its headers'
// counts are checked against what was read before the zone reader is given
// the file: that reader sizes its tables from the counts alone, so a header
// claiming a billion transitions in a file of 200 bytes would have it
// allocate gigabytes. Only a regular file is read, so that a name leading to
// a pipe or a terminal cannot stop the run waiting for input. The zone reader
// keeps each zone it loaded, by name, for the life of the process.
#include "utils/src/libs/tz/tz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctz/time_zone.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "utils/src/libs/msg/msg.h"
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

// The compiled zone format: a 44-byte header (magic "TZif", a version byte, 15
// unused bytes, six big-endian 32-bit counts), then the data the counts size.
// From version '2' on, a second header and data block with 64-bit times
// follow the first block, and then a footer line.
constexpr std::size_t kZoneReadMax = 7944;   // bytes of a zone file ever read
constexpr std::size_t kZoneHeaderSize = 44;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

// Checks the header at offset at and returns the offset just past its data
// block (time width 4 or 8 bytes), or 0 when the header is not one or its
// data would not fit in the size bytes read.
std::size_t zone_block_end(const unsigned char* data, std::size_t size, std::size_t at,
                           std::uint64_t time_width) {
  if (size < kZoneHeaderSize || at > size - kZoneHeaderSize) return 0;
  const unsigned char* h = data + at;
  if (std::memcmp(h, "TZif", 4) != 0) return 0;
  const std::uint64_t isutcnt = be32(h + 20), isstdcnt = be32(h + 24), leapcnt = be32(h + 28),
                      timecnt = be32(h + 32), typecnt = be32(h + 36), charcnt = be32(h + 40);
  // Counts of up to 2^32 each: the sum fits 64 bits without overflow.
  const std::uint64_t length = timecnt * time_width + timecnt + typecnt * 6 + charcnt +
                               leapcnt * (time_width + 4) + isstdcnt + isutcnt;
  const std::uint64_t end = at + kZoneHeaderSize + length;
  if (end > size) return 0;
  return static_cast<std::size_t>(end);
}

// Reads at most kZoneReadMax bytes of the regular file at path and checks
// that the data its headers describe lies within them.
bool zone_file_fits(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  unsigned char data[kZoneReadMax];
  std::size_t size = 0;
  while (size < sizeof data) {
    const ssize_t n = ::read(fd, data + size, sizeof data - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::size_t first_end = zone_block_end(data, size, 0, 4);
  if (first_end == 0) return false;
  if (data[4] == '\0') return true;
  return zone_block_end(data, size, first_end, 8) != 0;
}

std::string g_zone_dir_override;
bool g_have_override = false;

std::string zone_dir() {
  if (g_have_override) return g_zone_dir_override;
  char dir[kHomePathMax] = "./zoneinfo";
  if (msg_qualify_home(dir, kHomePathMax - 1) < 0) return "/zoneinfo";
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
  if (!zone_file_fits(path)) return -1;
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
