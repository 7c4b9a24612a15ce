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

#include "src/libs/opts/opts.h"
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
    prog_ = (home_ / "bin" / "vezerira").string();
    char* argv[] = {prog_.data(), nullptr};
    qual_file(argv);
    setUseQualHome(1);
    setenv("LC_ALL", "C", 1);
    unsetenv("NLSPATH");
    im_release_context();
  }
  void TearDown() override {
    im_release_context();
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
  std::string prog_;
};

}  // namespace msgtest

#endif
