// The handle and the files behind it: creation on the master, versions,
// refusals of foreign handles, journals, damaged files, locks and temporary
// files.
#include "src/libs/db/db_test_util.h"

namespace dbtest {
namespace {

INSTANTIATE_TEST_SUITE_P(Versions, DbTest, ::testing::Values(short{0}, short{1}));

TEST_P(DbTest, MasterCreatesMissingFilesWithTheHandleVersion) {
  ASSERT_EQ(m_open_file(h_, M_FILE_MASTSKED), 0);
  // A new "mastsked" is a header only, with both key layouts.
  EXPECT_EQ(fs::file_size(inst_->db("mastsked")), 94u);
  std::ifstream in(inst_->db("mastsked"));
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header.substr(0, 6), "AH0001");
  EXPECT_EQ(header.substr(6, 4), version() == 0 ? "0000" : "0001");
  EXPECT_EQ(header.substr(26, 4), "0001");
  EXPECT_EQ(header.substr(30, 12), version() == 0 ? "005200000010" : "008A00000020");
  short v = -1;
  char msg[M_MSG_SIZE];
  EXPECT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), 0);
  EXPECT_EQ(v, version());
  EXPECT_EQ(m_get_db_version(h_, &v), 0);
  EXPECT_EQ(v, version());
  // Every file of the database is made, whatever the version.
  for (int number = M_FILE_MASTSKED; number <= M_FILE_PROMPTS; ++number)
    EXPECT_EQ(m_open_file(h_, number), 0) << number << ": " << err_text(h_);
  EXPECT_TRUE(fs::exists(inst_->root() / "parameters"));
  EXPECT_TRUE(fs::exists(inst_->db("prompts")));
}

TEST(DbVersion, MissingFileOffTheMasterIsCode15) {
  setenv("TZ", "UTC", 1);
  Installation inst("AGENT", "MASTER");
  short v = 0;
  char msg[M_MSG_SIZE] = {};
  EXPECT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), M_NOFILE);
  EXPECT_NE(std::string(msg), "");
  EXPECT_FALSE(fs::exists(inst.db("mastsked")));
  {
    m_dbhandle* h = nullptr;
    ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
    EXPECT_EQ(m_open_file(h, M_FILE_MASTSKED), M_NOFILE);
    m_err_record rec{};
    EXPECT_EQ(m_fill_access_err(h, M_FILE_MASTSKED, &rec), M_NOFILE);
    EXPECT_STREQ(rec.catalog, "VortalaCat");
    EXPECT_EQ(rec.set, 2076);
    EXPECT_EQ(rec.number, M_NOFILE);
    EXPECT_EQ(rec.category, 2);
    m_close_data_access(&h);
  }
  // Files other than the four core ones report the keyed-file failure.
  m_dbhandle* h = nullptr;
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  EXPECT_EQ(m_open_file(h, M_FILE_CALENDARS), M_KEYED);
  int code = 0, detail = 0;
  m_da_check(h, &code, &detail);
  EXPECT_EQ(code, M_KEYED);
  EXPECT_EQ(detail, TARV_EOPEN);
  m_close_data_access(&h);
  EXPECT_EQ(h, nullptr);
}

// Even on the master, a process that was not allowed to make database files
// (every one but the laying out of a new database) finds a missing file
// missing, and makes none: not the data file, not its index, not
// "parameters".
TEST(DbVersion, MissingFileOnTheMasterIsNotMadeWithoutLeave) {
  setenv("TZ", "UTC", 1);
  Installation inst("MASTER", "MASTER");
  m_set_create_missing(0);
  short v = 0;
  char msg[M_MSG_SIZE] = {};
  EXPECT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), M_NOFILE);
  m_dbhandle* h = nullptr;
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  EXPECT_EQ(m_lock_schedules(h), M_NOFILE);
  EXPECT_EQ(m_open_file(h, M_FILE_CALENDARS), M_KEYED);
  EXPECT_NE(m_open_file(h, M_FILE_PARMS), 0);
  m_close_data_access(&h);
  EXPECT_TRUE(fs::is_empty(inst.root() / "kovrin") ||
              (fs::exists(inst.root() / "kovrin/globalopts") &&
               std::distance(fs::directory_iterator(inst.root() / "kovrin"),
                             fs::directory_iterator()) == 1));
  EXPECT_FALSE(fs::exists(inst.root() / "parameters"));
  // Once allowed, the same open makes it.
  m_set_create_missing(1);
  EXPECT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), 0);
  EXPECT_TRUE(fs::exists(inst.db("mastsked")));
}

// A file that exists but may not be read is not "missing": the master must not
// try to create it again, which would replace the real cause with "file exists".
TEST(DbVersion, UnreadableFileOnTheMasterKeepsItsOwnCause) {
  setenv("TZ", "UTC", 1);
  Installation inst("MASTER", "MASTER");
  char msg[M_MSG_SIZE] = {};
  short v = 0;
  ASSERT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), 0);  // made here
  ASSERT_TRUE(fs::exists(inst.db("mastsked")));
  fs::permissions(inst.root(), fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec);
  fs::permissions(inst.root() / "kovrin", fs::perms::owner_all | fs::perms::group_exec |
                                              fs::perms::others_exec);
  chmod(inst.db("mastsked").c_str(), 0600);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // Root reads anything; the check needs a user the permissions apply to.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    char cmsg[M_MSG_SIZE] = {};
    short cv = 0;
    const int rc = m_check_db_version(M_FILE_MASTSKED, 0, cmsg, &cv);
    const std::string out = std::to_string(rc) + "|" + cmsg;
    (void)!write(pipefd[1], out.data(), out.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(got.substr(0, 2), "0|");
  EXPECT_EQ(got.find("exists"), std::string::npos) << got;
  EXPECT_NE(got.find("ermission"), std::string::npos) << got;
}

TEST(DbHandle, NullAndForeignHandles) {
  int code = -1, detail = -1;
  EXPECT_EQ(m_da_check(nullptr, &code, &detail), M_NOHANDLE);
  EXPECT_EQ(code, M_NOHANDLE);
  EXPECT_EQ(detail, 0);
  alignas(16) char foreign[4096] = {};
  auto* f = reinterpret_cast<m_dbhandle*>(foreign);
  EXPECT_EQ(m_da_check(f, &code, &detail), M_NOTHANDLE);
  EXPECT_EQ(m_lock_schedules(f), M_NOTHANDLE);
  EXPECT_EQ(m_lock_schedules(nullptr), M_NOHANDLE);
  m_close_data_access(&f);  // left alone
  EXPECT_EQ(f, reinterpret_cast<m_dbhandle*>(foreign));
}

TEST_P(DbTest, UnlockBeforeOpenAndEmptyTextAfterSuccess) {
  EXPECT_EQ(m_unlock_schedules(h_), M_NOTOPEN);
  EXPECT_EQ(m_unlock_calendars(h_), M_NOTOPEN);
  EXPECT_EQ(m_lock_schedules(h_), 0);
  char buf[M_MSG_SIZE] = "junk";
  unsigned short len = 99;
  EXPECT_EQ(m_access_err_msg(h_, buf, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_STREQ(buf, "");
  // A second lock is refused by the keyed layer: code 14 with its text.
  EXPECT_EQ(m_lock_schedules(h_), M_KEYED);
  EXPECT_NE(err_text(h_), "");
  EXPECT_EQ(m_unlock_schedules(h_), 0);
}


// A journal found under the lock belongs to a command that died: the locks
// (and the writers that take them) refuse until something that finishes
// journals says so, and the lock is not kept.
TEST_P(DbTest, LocksRefuseWhileAnUndoJournalWaits) {
  char path[M_PATH_SIZE];
  ASSERT_EQ(m_journal_path(M_FILE_MASTSKED, path), 0);
  EXPECT_EQ(fs::path(path), inst_->db("mastsked.undo"));
  ASSERT_EQ(m_journal_path(M_FILE_CALENDARS, path), 0);
  EXPECT_EQ(fs::path(path), inst_->db("calendars.undo"));
  EXPECT_EQ(m_journal_path(M_FILE_JOBS, path), M_NOFILE);

  EXPECT_EQ(m_change_pending(h_, M_FILE_MASTSKED), 0);
  // Anything at the name counts, a dangling link as much as a file.
  fs::create_symlink("/nonexistent", inst_->db("mastsked.undo"));
  EXPECT_EQ(m_change_pending(h_, M_FILE_MASTSKED), M_PENDING);
  EXPECT_NE(err_text(h_).find("mastsked.undo"), std::string::npos) << err_text(h_);
  EXPECT_EQ(m_change_pending(h_, M_FILE_CALENDARS), 0);

  EXPECT_EQ(m_lock_schedules(h_), M_PENDING);
  EXPECT_NE(err_text(h_).find("mastsked.undo"), std::string::npos) << err_text(h_);
  const m_sched_rec s = sched("W", "S");
  EXPECT_EQ(m_write_schedule(h_, &s, std::vector<std::string>{"SCHEDULE W#S", "END"}), M_PENDING);
  EXPECT_EQ(m_lock_calendars(h_), 0);
  EXPECT_EQ(m_unlock_calendars(h_), 0);
  // The refused lock was released: another process takes it at once.
  const pid_t pid = fork();
  if (pid == 0) {
    m_dbhandle* ch = nullptr;
    char cmsg[M_MSG_SIZE];
    m_open_data_access(&ch, 0, cmsg, version());
    m_set_nowait(ch, 1);
    m_set_pending_ok(ch, 1);
    _exit(m_lock_schedules(ch) == 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_EQ(m_set_pending_ok(h_, 1), 0);
  ASSERT_EQ(m_lock_schedules(h_), 0);
  EXPECT_EQ(m_write_schedule(h_, &s, std::vector<std::string>{"SCHEDULE W#S", "END"}), 0);
  EXPECT_EQ(m_unlock_schedules(h_), 0);
}

TEST(DbDamage, DamagedHeadersAreRefusedWithAKeyedFileText) {
  setenv("TZ", "UTC", 1);
  struct Case {
    const char* what;
    std::size_t offset;
    const char* bytes;
  };
  const Case cases[] = {
      {"magic", 0, "XH"},
      {"format version", 2, "0002"},
      {"identifier", 10, "jobs    "},
      {"alternate key count", 26, "0002"},
      {"record length of key 0", 30, "0099"},
      {"key length of key 1", 50, "0007"},
  };
  for (const Case& c : cases) {
    Installation inst("MASTER", "MASTER");
    char msg[M_MSG_SIZE] = {};
    short v = 1;
    ASSERT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), 0);
    {
      std::fstream f(inst.db("mastsked"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(c.offset));
      f.write(c.bytes, static_cast<std::streamsize>(std::strlen(c.bytes)));
    }
    msg[0] = '\0';
    EXPECT_EQ(m_check_db_version(M_FILE_MASTSKED, 0, msg, &v), M_KEYED) << c.what;
    EXPECT_NE(std::string(msg), "") << c.what;
  }
}

// Random damage to the records of "mastsked" and "calendars": every operation
// ends with a code, never a crash or an endless walk.
TEST(DbDamage, DamagedRecordsNeverCrash) {
  setenv("TZ", "UTC", 1);
  tzset();
  Installation inst("MASTER", "MASTER");
  char msg[M_MSG_SIZE];
  m_dbhandle* h = nullptr;
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "S" + std::to_string(i);
    const m_sched_rec r = sched("W", name);
    std::vector<std::string> lines = {"SCHEDULE W#" + name, std::string(200, 'x'), "END"};
    ASSERT_EQ(m_write_schedule(h, &r, lines), 0);
    const m_cal_rec c = cal("C" + std::to_string(i));
    const std::vector<std::int32_t> d = {epoch(20260101 + i), epoch(20260201 + i)};
    ASSERT_EQ(m_store_calendar(h, &c, d), 0);
  }
  m_close_data_access(&h);
  const std::string m0 = [&] {
    std::ifstream in(inst.db("mastsked"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  const std::string c0 = [&] {
    std::ifstream in(inst.db("calendars"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  const char alphabet[] = "0123456789ABCDEF DM1\n";
  for (int round = 0; round < 150; ++round) {
    std::string m = m0;
    std::string c = c0;
    for (int k = 0; k < 4; ++k) {
      m[94 + next() % (m.size() - 94)] = alphabet[next() % (sizeof(alphabet) - 1)];
      c[94 + next() % (c.size() - 94)] = alphabet[next() % (sizeof(alphabet) - 1)];
    }
    write_file(inst.db("mastsked"), m);
    write_file(inst.db("calendars"), c);
    ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
    m_sched_rec r{};
    int cursor = 0;
    int found = 0;
    while (m_find_schedules(h, "@", "@", &cursor, &r) == 0 && found < 100) {
      ++found;
      char line[M_LINE_SIZE];
      int lc = 0;
      const std::string cpu = pac_to_string(r.cpu, 16);
      const std::string nm = pac_to_string(r.sched, 16);
      for (int n = 0; n < 50 && m_read_schedule(h, cpu.c_str(), nm.c_str(), line, &lc) == 0; ++n) {
        EXPECT_LT(std::strlen(line), static_cast<std::size_t>(M_LINE_SIZE));
      }
    }
    EXPECT_LT(found, 100);
    m_cal_rec cr{};
    cursor = 0;
    int cals = 0;
    while (m_find_calendar(h, "@", &cursor, &cr) == 0 && cals < 100) {
      ++cals;
      const std::string nm = pac_to_string(cr.name, 8);
      std::int32_t from = 1, buf[4];
      int count = 4;
      for (int n = 0; n < 50 && m_read_cal_dates(h, nm.c_str(), &from, buf, &count) == 0; ++n)
        count = 4;
      m_date_in_calendar(h, nm.c_str(), epoch(20260101));
    }
    EXPECT_LT(cals, 100);
    m_close_data_access(&h);
  }
}

TEST(DbLocks, LockHeldByAnotherProcessFailsAtOnceWithNowait) {
  setenv("TZ", "UTC", 1);
  Installation inst("MASTER", "MASTER");
  char msg[M_MSG_SIZE];
  m_dbhandle* h = nullptr;
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  ASSERT_EQ(m_open_file(h, M_FILE_CALENDARS), 0);
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    m_dbhandle* ch = nullptr;
    char cmsg[M_MSG_SIZE];
    m_open_data_access(&ch, 0, cmsg, 1);
    const char ok = m_lock_calendars(ch) == 0 ? 'L' : 'F';
    (void)!write(to_parent[1], &ok, 1);
    char c;
    (void)!read(to_child[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  m_set_nowait(h, 1);
  EXPECT_EQ(m_lock_calendars(h), M_KEYED);
  EXPECT_NE(err_text(h), "");
  int code = 0, detail = 0;
  m_da_check(h, &code, &detail);
  EXPECT_EQ(detail, TARV_ELOCK);
  m_err_record rec{};
  EXPECT_EQ(m_fill_access_err(h, M_FILE_CALENDARS, &rec), M_KEYED);
  EXPECT_EQ(rec.set, 1110);
  EXPECT_EQ(rec.number, TARV_ELOCK);
  (void)!write(to_child[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(m_lock_calendars(h), 0);
  EXPECT_EQ(m_unlock_calendars(h), 0);
  m_close_data_access(&h);
}

// Whether another process sees the calendars lock held (F_GETLK).
bool lock_seen_from_outside(const fs::path& file) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(file.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 2;
    fl.l_len = 0;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) _exit(2);
    _exit(fl.l_type == F_UNLCK ? 1 : 0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Closing any descriptor of a file drops every lock the process holds on it,
// so a reader of a locked file must use the handle's own descriptor; the
// second case is the way check read files before, and shows the lock lost.
TEST(DbLocks, RawReadKeepsTheLockASecondDescriptorDropsIt) {
  setenv("TZ", "UTC", 1);
  Installation inst("MASTER", "MASTER");
  char msg[M_MSG_SIZE];
  m_dbhandle* h = nullptr;
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  const m_cal_rec c = cal("HOLIDAYS");
  ASSERT_EQ(m_store_calendar(h, &c, std::vector<std::int32_t>{epoch(20261225)}), 0);
  // Read while no lock is held, since this read closes its descriptor too.
  std::string whole;
  {
    std::ifstream in(inst.db("calendars"), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    whole = ss.str();
  }
  ASSERT_FALSE(whole.empty());
  struct ReadCase {
    const char* how;
    bool (*read)(m_dbhandle*, const fs::path&, std::string*);
    bool lock_kept;
  };
  const ReadCase cases[] = {
      {"through the handle",
       [](m_dbhandle* hh, const fs::path&, std::string* out) {
         return m_read_raw(hh, M_FILE_CALENDARS, out) == 0;
       },
       true},
      {"through a second descriptor",
       [](m_dbhandle*, const fs::path& file, std::string* out) {
         std::ifstream in(file, std::ios::binary);
         std::ostringstream ss;
         ss << in.rdbuf();
         *out = ss.str();
         return static_cast<bool>(in);
       },
       false},
  };
  for (const ReadCase& rc : cases) {
    SCOPED_TRACE(rc.how);
    ASSERT_EQ(m_lock_calendars(h), 0);
    ASSERT_TRUE(lock_seen_from_outside(inst.db("calendars")));
    std::string data;
    ASSERT_TRUE(rc.read(h, inst.db("calendars"), &data));
    EXPECT_EQ(lock_seen_from_outside(inst.db("calendars")), rc.lock_kept);
    EXPECT_EQ(data, whole);
    m_unlock_calendars(h);
  }
  m_close_data_access(&h);
}

TEST(DbTmpFile, CreatesAFreshFileInTheFirstUsableDirectory) {
  char dir_templ[] = "/tmp/vztmpXXXXXX";
  const std::string dir = mkdtemp(dir_templ);
  setenv("TMPDIR", dir.c_str(), 1);
  m_dbhandle* h = nullptr;
  char msg[M_MSG_SIZE];
  ASSERT_EQ(m_open_data_access(&h, 0, msg, 1), 0);
  char p1[M_PATH_SIZE], p2[M_PATH_SIZE];
  std::FILE* f1 = make_tmp_file(h, p1);
  std::FILE* f2 = make_tmp_file(h, p2);
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  EXPECT_EQ(std::string(p1).rfind(dir + "/sched.", 0), 0u);
  EXPECT_STRNE(p1, p2);
  struct stat st {};
  ASSERT_EQ(stat(p1, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::fclose(f1);
  std::fclose(f2);
  // A TMPDIR that does not exist is passed over.
  setenv("TMPDIR", (dir + "/missing").c_str(), 1);
  std::FILE* f3 = make_tmp_file(h, p1);
  ASSERT_NE(f3, nullptr);
  EXPECT_EQ(std::string(p1).find(dir), std::string::npos);
  std::fclose(f3);
  unlink(p1);
  unsetenv("TMPDIR");
  m_close_data_access(&h);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dbtest
