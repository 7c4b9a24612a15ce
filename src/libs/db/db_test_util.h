// The fixture and helpers shared by the database layer's tests: a small
// installation in a temporary directory, records to store, and a handle of
// either database version (DbTest's parameter). db_test.cpp instantiates it.
#ifndef VZ_DB_DB_TEST_UTIL_H
#define VZ_DB_DB_TEST_UTIL_H

#include "src/libs/db/db.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/libs/keyed/keyed.h"
#include "src/libs/opts/opts.h"
#include "utils/src/libs/dates/dates.h"
#include "utils/src/libs/text/text.h"


namespace dbtest {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A small installation in a fresh temporary directory: localopts names this
// workstation, kovrin/globalopts the master.
class Installation {
 public:
  Installation(const std::string& this_cpu, const std::string& master) {
    char templ[] = "/tmp/vzdbXXXXXX";
    root_ = mkdtemp(templ);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "kovrin");
    write_file(root_ / "localopts", "thiscpu = " + this_cpu + "\n");
    write_file(root_ / "kovrin" / "globalopts", "master = " + master + "\n");
    std::string arg0 = (root_ / "bin" / "prog").string();
    std::vector<char> a(arg0.begin(), arg0.end());
    a.push_back('\0');
    char* argv[] = {a.data(), nullptr};
    qual_file(argv);
    setUseQualHome(1);
    reset_cpu_names();
    // These tests lay out their databases as init does.
    m_set_create_missing(1);
  }
  ~Installation() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path db(const char* name) const { return root_ / "kovrin" / name; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

inline int epoch(int ccyymmdd) { return yymmdd_to_epoch(ccyymmdd, 0); }

inline m_sched_rec sched(const std::string& cpu, const std::string& name) {
  m_sched_rec r;
  std::memset(&r, ' ', sizeof(r));
  r.date = 0;
  str_to_pac(r.cpu, sizeof(r.cpu), cpu);
  str_to_pac(r.sched, sizeof(r.sched), name);
  return r;
}

inline m_cal_rec cal(const std::string& name, const std::string& text = "") {
  m_cal_rec r;
  str_to_pac(r.name, sizeof(r.name), name);
  str_to_pac(r.text, sizeof(r.text), text);
  return r;
}

inline std::string err_text(m_dbhandle* h) {
  char buf[M_MSG_SIZE];
  unsigned short len = 0;
  m_access_err_msg(h, buf, &len);
  EXPECT_EQ(len, std::strlen(buf));
  return buf;
}

class DbTest : public ::testing::TestWithParam<short> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    inst_ = std::make_unique<Installation>("MASTER", "MASTER");
    char msg[M_MSG_SIZE];
    ASSERT_EQ(m_open_data_access(&h_, 0, msg, GetParam()), 0);
  }
  void TearDown() override { m_close_data_access(&h_); }

  short version() const { return GetParam(); }
  int width() const { return GetParam() == 0 ? 8 : 16; }

  std::vector<std::string> read_lines(const char* cpu, const char* name, int* rc_out) {
    std::vector<std::string> lines;
    char line[M_LINE_SIZE];
    int cursor = 0;
    int rc;
    while ((rc = m_read_schedule(h_, cpu, name, line, &cursor)) == 0) lines.emplace_back(line);
    *rc_out = rc;
    return lines;
  }

  std::vector<std::string> walk(const char* cpu_pat, const char* sched_pat) {
    std::vector<std::string> out;
    m_sched_rec r{};
    int cursor = 0;
    int rc;
    while ((rc = m_find_schedules(h_, cpu_pat, sched_pat, &cursor, &r)) == 0) {
      EXPECT_EQ(cursor, 1);
      out.push_back(pac_to_string(r.cpu, 16) + "#" + pac_to_string(r.sched, 16));
    }
    EXPECT_EQ(rc, M_END);
    return out;
  }

  std::unique_ptr<Installation> inst_;
  m_dbhandle* h_ = nullptr;
};

// What a writer killed half-way leaves: a master record carrying the mark,
// with the details written so far. Stored through the keyed layer directly,
// as the database writers never leave one behind when they finish.
inline void store_marked(const fs::path& file, const char* master, const std::vector<std::string>& details) {
  tarv_ca* ca = nullptr;
  char msg[TARV_MSGSIZE];
  ASSERT_EQ(tarvopen(&ca, file.c_str(), nullptr, TARV_SHARED, 0, msg), 0) << msg;
  ASSERT_EQ(tarvlock(ca, 0), 0);
  ASSERT_EQ(tarvwrite(ca, master, 0), 0);
  char buf[512];
  const std::string key(master, static_cast<std::size_t>(tarv_key(ca, 0)->keylen));
  ASSERT_EQ(tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr), 0);
  for (const std::string& d : details) ASSERT_EQ(tarvwrite(ca, d.data(), 1), 0);
  ASSERT_EQ(tarvunlock(ca), 0);
  tarvclose(ca, msg);
}

// A writer at work in another process: under the file's lock it stores master
// with the half-stored mark at filler and then details, lets reader() begin,
// and 300 ms later makes the master whole and lets go. Returns what reader()
// gave; the writer's own failure fails the test.
inline int read_beside_writer(const fs::path& file, std::string master, std::size_t filler,
                              const std::vector<std::string>& details,
                              const std::function<int()>& reader) {
  int marked[2];
  if (pipe(marked) != 0) return -2;
  const pid_t writer = fork();
  if (writer == 0) {
    tarv_ca* ca = nullptr;
    char wmsg[TARV_MSGSIZE];
    if (tarvopen(&ca, file.c_str(), nullptr, TARV_SHARED, 0, wmsg) != 0 || tarvlock(ca, 0) != 0)
      _exit(1);
    const std::string key(master.data(), static_cast<std::size_t>(tarv_key(ca, 0)->keylen));
    master[filler] = M_INCOMPLETE_MARK;
    char buf[512];
    if (tarvwrite(ca, master.data(), 0) != 0 ||
        tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr) != 0)
      _exit(1);
    for (const std::string& d : details)
      if (tarvwrite(ca, d.data(), 1) != 0) _exit(1);
    (void)!write(marked[1], "m", 1);
    usleep(300000);
    master[filler] = ' ';
    if (tarvread(ca, buf, TARV_EQUAL, key.c_str(), 0, nullptr) != 0 ||
        tarvrewrite(ca, master.data(), 0) != 0 || tarvunlock(ca) != 0)
      _exit(1);
    tarvclose(ca, wmsg);
    _exit(0);
  }
  char m = 0;
  const int rc = read(marked[0], &m, 1) == 1 ? reader() : -2;
  int status = -1;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(marked[0]);
  close(marked[1]);
  return rc;
}

}  // namespace dbtest

#endif
