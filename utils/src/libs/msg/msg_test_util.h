// Test fixture shared by the message layer's tests: a throw-away installation
// home with its own catalogs, and capture of the standard streams.
#ifndef VZ_MSG_MSG_TEST_UTIL_H
#define VZ_MSG_MSG_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/src/libs/text/text.h"
#include "utils/src/libs/msg/msg.h"

namespace msgtest {

namespace fs = std::filesystem;

// Reads everything written to one standard stream between start() and take().
class StreamCapture {
 public:
  explicit StreamCapture(FILE* stream) : stream_(stream), fd_(fileno(stream)) {}
  ~StreamCapture() {
    if (saved_ >= 0) take();
  }
  void start() {
    std::fflush(stream_);
    file_ = std::tmpfile();
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  std::string take() {
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    file_ = nullptr;
    return out;
  }

 private:
  FILE* stream_;
  int fd_;
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// The home and the "dateformat" option text that the fixture registers with
// the message layer, as the options layer does in the programs.
inline std::string g_home;
inline std::string g_date_format_option = "1";

inline int qualify_under_home(char* name, int max_length) {
  std::string n = name;
  if (n.empty() || n[0] != '/') n = g_home + "/" + n;
  if (n.size() > std::size_t(max_length)) return -1;
  return int(bounded_copy(name, std::size_t(max_length) + 1, n));
}

inline int date_format_option(char* buffer) {
  bounded_copy(buffer, kDateFormatOptionSize, g_date_format_option);
  return 0;
}

// A fresh installation home under the temporary directory, language C, no
// search path, and a message context that has not yet been created.
class MsgHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vzmsgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "catalog" / "C");
    g_home = home_.string();
    g_date_format_option = "1";
    msg_set_home_env({qualify_under_home, date_format_option});
    setenv("LC_ALL", "C", 1);
    unsetenv("NLSPATH");
    im_release_context();
  }
  void TearDown() override {
    im_release_context();
    msg_set_home_env({nullptr, nullptr});
    unsetenv("LC_ALL");
    unsetenv("NLSPATH");
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Compiles source text into a file; fails the test on a compile error.
  void compile(const std::string& source, const fs::path& out) {
    fs::path src = home_ / "src.msg";
    std::ofstream(src) << source;
    char err[512];
    ASSERT_EQ(catalog_compile(src.c_str(), out.c_str(), err, sizeof err), 0) << err;
  }
  void install_vortala(const std::string& sets) {
    compile("$set 1\n1 vortala test catalog\n" + sets, home_ / "catalog" / "C" / "vortala.cat");
  }

  fs::path home_;
};

}  // namespace msgtest

#endif
