// Helpers of the fuzz targets that hand their input to a layer as files: a
// private scratch directory for the run and a whole-file writer.
#ifndef VZ_FUZZ_FUZZ_UTIL_H
#define VZ_FUZZ_FUZZ_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vz_fuzz {

// Makes the run's scratch directory, <name> and six random characters, and
// removes it with all it holds when the run ends; aborts when none can be
// made. In memory where there is such a file system: the layers sync what
// they write, and a disk sync per input would slow the run to a crawl. A
// target calls it once, from LLVMFuzzerInitialize.
inline std::string scratch_dir(const std::string& name) {
  std::string dir = "/dev/shm/" + name + "XXXXXX";
  std::string fallback = "/tmp/" + name + "XXXXXX";
  const char* made = mkdtemp(dir.data());
  if (made == nullptr) made = mkdtemp(fallback.data());
  if (made == nullptr) std::abort();
  static std::string scratch;
  scratch = made;
  std::atexit([] { std::filesystem::remove_all(scratch); });
  return scratch;
}

// Replaces the file at path with the bytes, never through a link planted
// there. False when it could not be written whole.
inline bool write_file(const std::string& path, const void* data, std::size_t size) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  ::close(fd);
  return done == size;
}

}  // namespace vz_fuzz

#endif
