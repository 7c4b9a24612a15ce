// Whole reads and writes at a file offset, and the one way a file is replaced.
// pread and pwrite may move fewer bytes than asked (a signal, a pipe, a full
// disk); the files of this system are read and written in records and pages
// that must arrive whole.
//
// A file that no reader may see half written is replaced, never rewritten:
// the new bytes go to a new file beside the target, which is forced to disk
// and renamed over the target, and then the directory is forced to disk, so
// that the rename survives a crash of the system too. A process killed at any
// step leaves the target as it was or wholly new; what it can leave besides is
// the new file under its temporary name, the target's name, a dot and six
// letters or digits (replacement_target recognises such a name).
#ifndef VZ_IO_IO_H
#define VZ_IO_IO_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// Reads len bytes at off, retrying after interrupts. Returns the number of
// bytes read, short only at the end of the file, or -1 with errno set.
ssize_t pread_full(int fd, void* buf, std::size_t len, off_t off);

// Writes len bytes at off, retrying after interrupts. Returns false with errno
// set (EIO when the system wrote nothing without saying why) on failure.
bool pwrite_full(int fd, const void* buf, std::size_t len, off_t off);

// The same for a stream (a pipe, a socket), where there is no offset: read_full
// is short only at the end of the stream.
ssize_t read_full(int fd, void* buf, std::size_t len);
bool write_full(int fd, const void* buf, std::size_t len);

// Results of replacing a file; errno (and ReplacingFile::error) says why.
enum : int {
  IO_OK = 0,
  IO_ECREATE = 1,   // no new file could be made beside the target: nothing changed
  IO_EWRITE = 2,    // writing the new file, giving it its mode or forcing it to
                    // disk failed: it is removed, the target is as it was
  IO_ERENAME = 3,   // the new file could not take the target's name: it is
                    // removed, the target is as it was
  IO_EDIRSYNC = 4,  // the new file is the target, but its directory could not be
                    // forced to disk: a crash of the system could bring back the
                    // old one
};

// A replacement written in pieces (a copy, a stream): begin makes the new file
// beside path (mkostemp, so never through a link planted under a name that
// could be guessed; close-on-exec) and gives it mode whatever the umask; write
// appends to it, or the caller writes through fd() itself; commit forces it to
// disk, renames it over path and forces the directory. Every failure before
// the rename, and the destruction of an object never committed, removes the
// new file, so the target is left as it was.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile() { abandon(); }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  int begin(const std::string& path, mode_t mode);
  int write(const void* data, std::size_t len);
  int commit();
  // Removes the new file (nothing to do once committed).
  void abandon();

  // The new file's descriptor, -1 outside begin..commit.
  int fd() const { return fd_; }
  // The new file's name, once begun.
  const std::string& temporary() const { return temporary_; }
  // errno of the last failure, 0 for none.
  int error() const { return err_; }

 private:
  int fail(int code);

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  int err_ = 0;
};

// Replaces the file at path by bytes with mode, through a ReplacingFile.
// Returns IO_OK or the code of the step that failed, errno set.
int replace_file(const std::string& path, std::string_view bytes, mode_t mode);

// Forces the entries of the directory holding path (a rename or a removal
// there) to disk. False with errno set when it cannot.
bool sync_parent_dir(const std::string& path);

// The name of the target (last path component) that name would be the new
// file of ("calendars.undo" for "calendars.undo.Xa91Bc"), or an empty view
// when name is not shaped like one.
std::string_view replacement_target(std::string_view name);

#endif
