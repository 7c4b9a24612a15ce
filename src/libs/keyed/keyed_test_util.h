// The fixture and helpers of the keyed-file tests: a scratch directory with
// one data file of 20-byte masters and 30-byte key-1 details, and short ways
// to open, read, fill and list it. Shared by keyed_open_test.cpp,
// keyed_rw_test.cpp and keyed_rebuild_test.cpp.
#ifndef VZ_KEYED_KEYED_TEST_UTIL_H
#define VZ_KEYED_KEYED_TEST_UTIL_H

#include "src/libs/keyed/keyed.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace keyed_test {

namespace fs = std::filesystem;

// Masters: 20-byte records keyed by their first 8 bytes. Details of key 1:
// 30-byte records carrying the master key in bytes 0..7 and their own key
// in bytes 8..13.
constexpr int kMasterLen = 20;
constexpr int kDetailLen = 30;

inline tarv_desc Desc() {
  tarv_desc d{};
  d.ident = "testfile";
  d.apprev = 3;
  d.nalt = 1;
  d.keys[0] = {kMasterLen, 0, 8};
  d.keys[1] = {kDetailLen, 8, 6};
  return d;
}

inline std::string Master(const std::string& key, const std::string& data = "") {
  std::string r(kMasterLen, ' ');
  r.replace(0, std::min<size_t>(8, key.size()), key.substr(0, 8));
  r.replace(8, std::min<size_t>(12, data.size()), data.substr(0, 12));
  return r;
}

inline std::string Detail(const std::string& master, const std::string& key, const std::string& data = "") {
  std::string r(kDetailLen, ' ');
  r.replace(0, std::min<size_t>(8, master.size()), master.substr(0, 8));
  r.replace(8, std::min<size_t>(6, key.size()), key.substr(0, 6));
  r.replace(14, std::min<size_t>(16, data.size()), data.substr(0, 16));
  return r;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class KeyedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keyed_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/data";
  }
  void TearDown() override {
    if (ca_ != nullptr) tarvclose(ca_, msg_);
    fs::remove_all(dir_);
  }
  int Open(int mode = TARV_SHARED, int options = TARV_OPT_CREATE, bool with_desc = true) {
    desc_ = Desc();
    return tarvopen(&ca_, path_.c_str(), with_desc ? &desc_ : nullptr, mode, options, msg_);
  }
  void Close() {
    ASSERT_EQ(tarvclose(ca_, msg_), 0) << msg_;
    ca_ = nullptr;
  }
  std::string Read(int mode, const std::string& key = "", int keyno = 0, const char* start = nullptr,
                   int* rc = nullptr) {
    char rec[64] = {};
    int r = tarvread(ca_, rec, mode, key.empty() && mode != TARV_PATTERN ? nullptr : key.c_str(),
                     keyno, start);
    if (rc != nullptr) *rc = r;
    if (r != 0) return "";
    return std::string(rec, keyno == 0 ? kMasterLen : kDetailLen);
  }
  int Code() {
    int code = -1, err = -1;
    tarverrcheck(ca_, &code, &err);
    return code;
  }
  // Writes masters with the given keys and, for each, details in the given
  // order, all under one lock.
  void Fill(const std::vector<std::string>& masters, const std::vector<std::string>& details) {
    ASSERT_EQ(tarvlock(ca_, 0), 0);
    for (const auto& m : masters) {
      ASSERT_EQ(tarvwrite(ca_, Master(m, "m" + m).data(), 0), 0) << m;
      int rc;
      Read(TARV_EQUAL, Master(m), 0, nullptr, &rc);
      ASSERT_EQ(rc, 0);
      for (const auto& d : details) ASSERT_EQ(tarvwrite(ca_, Detail(m, d, m + d).data(), 1), 0);
    }
    ASSERT_EQ(tarvunlock(ca_), 0);
  }
  std::vector<std::string> MasterKeys() {
    std::vector<std::string> keys;
    int rc;
    for (std::string r = Read(TARV_FIRST, "", 0, nullptr, &rc); rc == 0;
         r = Read(TARV_NEXT, "", 0, nullptr, &rc)) {
      keys.push_back(r.substr(0, 8));
    }
    EXPECT_EQ(rc, TARV_ENOTFOUND);
    return keys;
  }
  // Detail keys of the current master, in chain order, with their data.
  std::vector<std::string> DetailsOf(const std::string& master) {
    std::vector<std::string> out;
    int rc;
    Read(TARV_EQUAL, Master(master), 0, nullptr, &rc);
    EXPECT_EQ(rc, 0);
    for (std::string r = Read(TARV_FIRST, "", 1, nullptr, &rc); rc == 0;
         r = Read(TARV_NEXT, "", 1, nullptr, &rc)) {
      out.push_back(r.substr(8));
    }
    EXPECT_EQ(rc, TARV_ENOTFOUND);
    return out;
  }

  std::string dir_;
  std::string path_;
  tarv_desc desc_{};
  tarv_ca* ca_ = nullptr;
  char msg_[TARV_MSGSIZE] = {};
};

inline std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Runs fn in a child process; returns its exit status.
template <typename Fn>
pid_t Spawn(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int status = fn();
    _exit(status);
  }
  return pid;
}

inline int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace keyed_test

#endif
