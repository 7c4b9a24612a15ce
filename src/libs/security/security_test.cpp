/*
 * Tests the security layer from compiled text to the answer of a check. The fixture builds a
 * temporary home holding localopts and a network folder. Each test compiles rule text into
 * network/Security, starts a context with ms_sec_init or security_init, and calls security_okay,
 * then compares the answer and sec_last_error. Table-driven cases cover section and statement
 * matching, files damaged at known byte offsets, the cipher, compiler errors, the keyword tables
 * and the start-up variables. Every context opened through the fixture is recorded in open_ and
 * closed in TearDown before the home is removed.
 */
#include "src/libs/security/security.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/libs/db/db.h"
#include "src/libs/opts/opts.h"
#include "utils/src/libs/msg/msg.h"

namespace fs = std::filesystem;

// The database version the start-up call reads; the handle itself is never
// looked into, so the tests hand in any address.
namespace {
// Version handed back by the stub below. One test sets it to 0 for a single start-up call and puts
// it back to 1 straight after, so later starts see version 1 again.
short g_db_version = 1;
}
// Stub of the database version query: it always succeeds and reports g_db_version without reading
// the handle.
int m_get_db_version(m_dbhandle*, short* version) {
  *version = g_db_version;
  return 0;
}

namespace {

// Empty when the user id has no passwd entry, in which case fill replaces %ME% with empty text.
std::string my_logon() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

std::string my_group() {
  struct group* gr = getgrgid(getgid());
  return gr ? gr->gr_name : "";
}

// Replaces %ME% by the running user's logon and %GRP% by its primary group.
std::string fill(std::string s) {
  for (auto [key, val] : {std::pair<std::string, std::string>{"%ME%", my_logon()},
                          std::pair<std::string, std::string>{"%GRP%", my_group()}}) {
    for (std::size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), val);
  }
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A home directory with localopts naming this workstation WS01 and the master.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the name of the directory it
    // created.
    char tmpl[] = "/tmp/vzsecXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "network");
    localopts("");
    // The program is placed under home_/bin so that, with setUseQualHome(1), the layer finds
    // localopts and the security file under home_, as the tests below rely on.
    std::string prog = (home_ / "bin" / "vezerira").string();
    // argv entries must be writable char arrays, so the path is copied into a buffer with its
    // terminating NUL.
    std::vector<char> arg(prog.begin(), prog.end());
    arg.push_back('\0');
    char* argv[] = {arg.data(), nullptr};
    qual_file(argv);
    setUseQualHome(1);
    reset_cpu_names();
  }
  void TearDown() override {
    // Contexts are closed before the directory they read from is removed.
    for (sec_context* c : open_) security_close(c);
    fs::remove_all(home_);
  }

  void localopts(const std::string& extra) {
    // Rewrites the whole file each time, so a setting added by one call is gone after the next
    // call without it.
    write_file(home_ / "localopts", "thiscpu = WS01\nmaster = WS01\n" + extra);
  }

  fs::path security_path() const { return home_ / "network" / "Security"; }

  // Compiles source (after fill) into network/Security.
  void compile(const std::string& source) {
    char err[512];
    // On failure the compiler's message is shown with the assertion.
    ASSERT_EQ(sec_compile_text(fill(source), "src", security_path().c_str(), err, sizeof err), 0)
        << err;
  }

  sec_context* init(int superuser = 0) {
    char msg[kSecMsgSize];
    // The superuser argument decides what happens when there is no security file; see
    // WithoutASecurityFileOnlyTheSuperuserPasses.
    sec_context* c = security_init(25, superuser, msg);
    EXPECT_NE(c, nullptr);
    open_.push_back(c);
    return c;
  }

  sec_context* start(const banner_rec* banner = nullptr, const sec_plan* plan = nullptr) {
    char msg[kSecMsgSize];
    // Starts with an optional banner and plan, no database handle, and WS01 as both this
    // workstation and the master, matching localopts.
    sec_context* c = ms_sec_init(banner, plan, nullptr, 0, "WS01", "WS01", msg);
    EXPECT_NE(c, nullptr);
    open_.push_back(c);
    return c;
  }

  fs::path home_;
  std::vector<sec_context*> open_;
};

// ---- Compile, then check ----

struct RoundTrip {
  // want_ok is the expected return of security_okay and want_code the expected sec_last_error
  // afterwards.
  const char* what;
  const char* source;
  int action;
  int object;
  const char* name;
  int want_ok;
  int want_code;
};

// Traced example: in "negated CPU matching this workstation", ~CPU=WS01 fails because this
// workstation is WS01, so section notme is skipped. Section rest then governs, and it grants only
// DISPLAY, so BUILD is denied. In "the first applicable statement denies", NAME=@ applies to
// PRODSKED but lacks BUILD, so the later grant is never reached.
const RoundTrip kRoundTrips[] = {
    {"any logon may build",
     "USER all\n CPU=@ LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"only DISPLAY granted",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=DISPLAY\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_DENIED},
    {"own logon named among others",
     "USER ops\n LOGON=alice,%ME%,bob\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"no section names the user",
     "USER ops\n LOGON=nobody-at-all\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_NOSECTION},
    {"negated CPU matching this workstation passes to the next section",
     "USER notme\n LOGON=@ ~CPU=WS01\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n"
     "USER rest\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=DISPLAY\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_DENIED},
    {"negated CPU of another workstation passes",
     "USER notme\n LOGON=@ ~CPU=WS02,WS03\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"the first matching section wins over a later, wider one",
     "USER me\n LOGON=%ME%\nBEGIN\n FILE NAME=PRODSKED ACCESS=DISPLAY\nEND\n"
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=@ ACCESS=BUILD,DISPLAY\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_DENIED},
    {"a second selection line of a section matches",
     "USER two\n LOGON=nobody-at-all\n LOGON=%ME%\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"primary group",
     "USER grp\n GROUP=%GRP%\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"group variable stands for every group of the user",
     "USER grp\n GROUP=$USERGROUPS\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"negated group of the user fails the line",
     "USER grp\n LOGON=@ ~GROUP=%GRP%\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_NOSECTION},
    {"workstation variables",
     "USER here\n CPU=$THISCPU CPU=OTHER,$MASTER\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"wildcard file name",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=PROD@ ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"digit wildcard does not match a letter",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKE# ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_DENIED},
    {"lower-case file name and extension are reduced",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "ProdSked.new", 1, 0},
    {"a statement of another file does not apply",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=OTHER ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_DENIED},
    {"an action that places no restriction on the object is allowed",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=OTHER ACCESS=BUILD\nEND\n",
     SEC_ACT_SUBMIT, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"a later statement decides when the first does not apply",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=OTHER ACCESS=BUILD\n FILE NAME=PRODSKED ACCESS=CLEAN\n"
     "END\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"the first applicable statement denies before a later grant",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=@ ACCESS=DISPLAY\n FILE NAME=PRODSKED ACCESS=BUILD\n"
     "END\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_DENIED},
    {"a section without statements",
     "USER all\n LOGON=@\nBEGIN\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_NOSECTION},
    {"ACCESS=@ grants every action of the object",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=@\nEND\n",
     SEC_ACT_DELETE, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"a database JOB statement governs plan jobs",
     "USER all\n LOGON=@\nBEGIN\n JOB CPU=WS01 NAME=J@ ACCESS=SUBMIT\nEND\n",
     SEC_ACT_SUBMIT, SEC_OBJ_SYM_JOB, "WS01#J1", 1, 0},
    {"a JOB statement of another workstation does not apply",
     "USER all\n LOGON=@\nBEGIN\n JOB CPU=WS02 NAME=@ ACCESS=SUBMIT\nEND\n",
     SEC_ACT_SUBMIT, SEC_OBJ_JOB, "WS01#J1", 0, SEC_E_DENIED},
    {"a JOB statement with an attribute the check cannot decide never grants",
     "USER all\n LOGON=@\nBEGIN\n JOB NAME=@ LOGON=@ ACCESS=SUBMIT\nEND\n",
     SEC_ACT_SUBMIT, SEC_OBJ_JOB, "J1", 0, SEC_E_DENIED},
    {"an unnamed section is enciphered with the installation key",
     "USER\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
    {"a variable without a value matches nothing, not everything",
     "USER all\n LOGON=@\nBEGIN\n FILE NAME=$OWNER ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 0, SEC_E_DENIED},
    {"a plan schedule is named workstation#schedule",
     "USER all\n LOGON=@\nBEGIN\n SCHEDULE CPU=WS02 NAME=S@ ACCESS=DISPLAY\nEND\n",
     SEC_ACT_DISPLAY, SEC_OBJ_SYM_SCHED, "WS02#SKED1", 1, 0},
    {"quoted value with a comma and a leading $",
     "USER all\n LOGON=\"$x,y\",@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n",
     SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked", 1, 0},
};

// Each case recompiles the file and starts a fresh context, so any profile cached from the
// previous case must be replaced by the new contents.
TEST_F(SecurityTest, CompiledRulesDecideTheCheck) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.what);
    compile(c.source);
    sec_context* ctx = start();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(security_okay(ctx, c.action, c.object, c.name), c.want_ok);
    EXPECT_EQ(sec_last_error(ctx, nullptr), c.want_code);
  }
}

// Matching uses the reduced name PRODSKED, but the denial keeps the formatter's form: the last
// path component as given.
TEST_F(SecurityTest, DenialKeepsTheObjectsDisplayName) {
  compile("USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=DISPLAY\nEND\n");
  sec_context* ctx = start();
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "/var/data/prodsked.new"), 0);
  EXPECT_EQ(sec_last_error(ctx, nullptr), SEC_E_DENIED);
  EXPECT_STREQ(sec_denied_name(ctx), "prodsked.new");
}

// The texts come from the installation's catalog: the object and the action
// of the last check go into their places of the denial's text.
TEST_F(SecurityTest, ErrorTextsNameTheObjectAndTheAction) {
  // Needs VZ_TREE pointing at a tree holding catalog/C/tarvel.cat; it is copied into home_ so the
  // messages come from it.
  const char* tree = std::getenv("VZ_TREE");
  ASSERT_NE(tree, nullptr);
  fs::create_directories(home_ / "catalog" / "C");
  fs::copy_file(fs::path(tree) / "catalog" / "C" / "tarvel.cat",
                home_ / "catalog" / "C" / "tarvel.cat");
  // Released before the test so the copied catalog is the one used, and again at the end so no
  // later test inherits it.
  im_release_context();
  compile("USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=DISPLAY\nEND\n");
  sec_context* denied = start();
  EXPECT_EQ(security_okay(denied, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
  // A 9-byte header line where 29 bytes are needed, giving the same code as the "header line too
  // short" damage case.
  write_file(security_path(), "SF  0001\n");
  sec_context* damaged = start();
  EXPECT_EQ(security_okay(damaged, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
  // BUILD shares its code with CLEAN, so the text names the action as the
  // keyword table does.
  const std::string denial = std::string("Access denied: you may not ") +
                             sec_keyword_name(SEC_CLASS_ACTIONS, SEC_ACT_BUILD) + " the " +
                             sec_keyword_name(SEC_CLASS_OBJECTS, SEC_OBJ_FILE) + " object.";
  struct Case {
    const char* what;
    const sec_context* ctx;
    const char* want;
  };
  const Case kCases[] = {
      {"denial", denied, denial.c_str()},
      {"damaged file", damaged, "The security file header has the wrong length."},
      {"no context", nullptr, "Not enough memory to initialise security."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    char text[kSecMsgSize];
    // A null context still yields a text, the one for a context that could not be created.
    msg_secerr(c.ctx, text);
    EXPECT_STREQ(text, c.want);
  }
  im_release_context();
}

TEST_F(SecurityTest, AbsolutePathNeedsTheSystemsPermissionToo) {
  compile("USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD,DELETE\nEND\n");
  sec_context* ctx = start();
  // A new file in a writable directory may be built.
  std::string fresh = (home_ / "prodsked.new").string();
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, fresh.c_str()), 1);
  // A file in a directory that does not exist cannot be.
  std::string nowhere = (home_ / "no" / "such" / "prodsked").string();
  // The parent directory is missing, so the directory access test fails even though the statement
  // grants BUILD.
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, nowhere.c_str()), 0);
  EXPECT_EQ(sec_last_error(ctx, nullptr), SEC_E_DENIED);
  // Deleting a file that is not there is refused.
  EXPECT_EQ(security_okay(ctx, SEC_ACT_DELETE, SEC_OBJ_FILE, fresh.c_str()), 0);
  write_file(fresh, "x");
  EXPECT_EQ(security_okay(ctx, SEC_ACT_DELETE, SEC_OBJ_FILE, fresh.c_str()), 1);
  if (getuid() != 0) {
    // Root passes every permission test, so only others can see a read-only file refused.
    chmod(fresh.c_str(), 0444);
    // With mode 0444 the write access test fails, so the OS vetoes BUILD even though the statement
    // grants it.
    EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, fresh.c_str()), 0);
  }
}

TEST_F(SecurityTest, RequestsTheLayerCannotServeAreDenied) {
  compile("USER all\n LOGON=@\nBEGIN\n FILE NAME=@ ACCESS=@\n JOB NAME=@ ACCESS=@\nEND\n");
  sec_context* ctx = start();
  // Object 42 and a null name both end in SEC_E_NOOBJECT, while unknown action 99 is simply not
  // granted by ACCESS=@ and is denied.
  EXPECT_EQ(security_okay(ctx, SEC_ACT_DISPLAY, 42, "x"), 0);
  EXPECT_EQ(sec_last_error(ctx, nullptr), SEC_E_NOOBJECT);
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, nullptr), 0);
  EXPECT_EQ(sec_last_error(ctx, nullptr), SEC_E_NOOBJECT);
  EXPECT_EQ(security_okay(ctx, 99, SEC_OBJ_FILE, "prodsked"), 0);
  EXPECT_EQ(sec_last_error(ctx, nullptr), SEC_E_DENIED);
  EXPECT_EQ(security_okay(nullptr, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
  EXPECT_EQ(sec_last_error(nullptr, nullptr), SEC_E_NOCONTEXT);
  // The plan of a network governed by the other product refuses these actions outright.
  sec_plan plan{1};
  // With this plan SUBMIT is refused with SEC_E_NETWORK before any statement is read, while
  // DISPLAY still passes.
  sec_context* qrm = start(nullptr, &plan);
  EXPECT_EQ(security_okay(qrm, SEC_ACT_SUBMIT, SEC_OBJ_JOB, "J1"), 0);
  EXPECT_EQ(sec_last_error(qrm, nullptr), SEC_E_NETWORK);
  EXPECT_EQ(security_okay(qrm, SEC_ACT_DISPLAY, SEC_OBJ_JOB, "J1"), 1);
}

TEST_F(SecurityTest, WithoutASecurityFileOnlyTheSuperuserPasses) {
  // Nothing is compiled in this test, so no security file exists and only the superuser argument,
  // or running as root, lets the check pass.
  sec_context* su = init(1);
  EXPECT_EQ(security_okay(su, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 1);
  sec_context* plain = init(0);
  int err = 0;
  if (getuid() == 0) {
    EXPECT_EQ(security_okay(plain, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 1);
  } else {
    EXPECT_EQ(security_okay(plain, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
    EXPECT_EQ(sec_last_error(plain, &err), SEC_E_NOFILE);
    // The system error of the failed open is kept alongside the code.
    EXPECT_EQ(err, ENOENT);
  }
}

TEST_F(SecurityTest, BannerTestFlagCountsOnlyWhereTheInstallationAllowsIt) {
  // BANNER_SUPERUSER_TEST raises SEC_USER_SUPER only after localopts says superusertest = yes.
  // Otherwise, with or without the flag, SUPER follows whether the process runs as root.
  banner_rec banner{};
  banner.flags = BANNER_SUPERUSER_TEST;
  bool root = getuid() == 0;
  EXPECT_EQ((sec_user_flags(start(&banner)) & SEC_USER_SUPER) != 0, root);
  localopts("superusertest = yes\n");
  EXPECT_NE(sec_user_flags(start(&banner)) & SEC_USER_SUPER, 0);
  banner.flags = 0;
  EXPECT_EQ((sec_user_flags(start(&banner)) & SEC_USER_SUPER) != 0, root);
}

TEST_F(SecurityTest, FallsBackToSecurityInTheHomeDirectory) {
  compile("USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n");
  // With network/Security gone, the home copy is read, and SEC_FNAME reports the path actually
  // opened.
  fs::rename(security_path(), home_ / "Security");
  sec_context* ctx = start();
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 1);
  int cursor = 0;
  EXPECT_EQ(std::string(sec_get_variable(ctx, &cursor, SEC_VAR_SEC_FNAME)),
            (home_ / "Security").string());
}

TEST_F(SecurityTest, InstallationKeyComesFromLocalopts) {
  // The unnamed section is enciphered with the key from localopts. Once localopts no longer names
  // it, the default key deciphers wrongly and the block checksum fails.
  localopts("securitykey = k3y-of-site\n");
  compile("USER\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n");
  EXPECT_EQ(security_okay(start(), SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 1);
  // Read with another key the blocks no longer add up.
  localopts("");
  sec_context* ctx = start();
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
  EXPECT_EQ(sec_last_error(ctx, nullptr), SEC_E_CHECKSUM);
}

TEST_F(SecurityTest, LocaloptsThatIsNoFileGivesTheDefaultsWithoutWaiting) {
  compile("USER\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n");
  // A pipe in place of localopts must neither stall the start nor count as a
  // setting: the default key deciphers the unnamed section, and the banner's
  // test flag stays off.
  fs::remove(home_ / "localopts");
  ASSERT_EQ(mkfifo((home_ / "localopts").c_str(), 0644), 0);
  banner_rec banner{};
  banner.flags = BANNER_SUPERUSER_TEST;
  sec_context* ctx = start(&banner);
  EXPECT_EQ((sec_user_flags(ctx) & SEC_USER_SUPER) != 0, getuid() == 0);
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 1);
  // With no usable localopts the default key is in force.
  EXPECT_EQ(sec_default_key(), "plovex");
}

TEST_F(SecurityTest, CachedProfileIsDroppedWhenTheFileChanges) {
  compile("USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n");
  // The second start reads the same unchanged file, so it may reuse the cached profile.
  EXPECT_EQ(security_okay(start(), SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 1);
  EXPECT_EQ(security_okay(start(), SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 1);
  // Rewritten in place, same size, within the same second.
  std::string data = read_file(security_path());
  compile("USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKEX ACCESS=BUILD\nEND\n");
  std::string changed = read_file(security_path());
  ASSERT_EQ(changed.size(), data.size());
  // The old contents are written back so the cache is rebuilt from the granting rule before the
  // in-place change.
  write_file(security_path(), data);
  EXPECT_EQ(security_okay(start(), SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 1);
  {
    // Opened for both input and output, the stream overwrites the bytes without truncating the
    // file, so device, inode and size stay the same and only the content digest can notice the
    // change.
    std::fstream f(security_path(), std::ios::binary | std::ios::in | std::ios::out);
    f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  sec_context* ctx = start();
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
  // The changed rule names PRODSKEX, so prodsked is now denied; this proves the cache was dropped.
  EXPECT_EQ(sec_last_error(ctx, nullptr), SEC_E_DENIED);
}

// ---- Damaged files ----

// Offsets in a file compiled from kOneSection.
constexpr std::size_t kSection = 29;        // record header of the first section
// The 29-byte header line plus the 45-byte section head (9-byte record header and 36-byte name)
// gives 74, the start of the first block's header.
constexpr std::size_t kFirstBlock = 29 + 45;
constexpr const char* kOneSection =
    "USER all\n LOGON=@\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n";

struct Damage {
  const char* what;
  // A byte offset into the good file, one of the constants above plus a field offset.
  std::size_t at;          // where to write
  const char* bytes;       // what to write there (nullptr: cut the file at "at")
  int want_code;
};

// Worked values: 0x500 is 1280, past the 1024-byte limit. 0x10 is 16, less than the 45-byte
// section head. Offset +8 is a block's type byte, set to 11 (begin) or 9 (FILE) where a user
// selection is required. A cut at kSection + 20 falls before the section head ends at 74.
const Damage kDamages[] = {
    {"empty file", 0, nullptr, SEC_E_HEADERREAD},
    {"header line too short", 0, "SF  0001\n", SEC_E_HEADERLEN},
    {"header without newline", 28, "X", SEC_E_HEADERLEN},
    {"header not SF", 0, "XF", SEC_E_NOTSF},
    {"wrong version", 4, "0002", SEC_E_VERSION},
    {"cut inside a section header", kSection + 20, nullptr, SEC_E_USEREOF},
    {"cut inside the section", kFirstBlock + 12, nullptr, SEC_E_USEREOF},
    {"section length not hexadecimal", kSection, "00G0", SEC_E_HEXLEN},
    {"section shorter than its own header", kSection, "0010", SEC_E_STRUCTURE},
    {"block length not hexadecimal", kFirstBlock, "0X12", SEC_E_HEXLEN},
    {"block checksum not hexadecimal", kFirstBlock + 4, "zz00", SEC_E_HEXSUM},
    {"block longer than 1024 bytes", kFirstBlock, "0500", SEC_E_BLOCKLEN},
    {"block data altered", kFirstBlock + 10, "\x7f", SEC_E_CHECKSUM},
    {"checksum altered", kFirstBlock + 4, "FFFF", SEC_E_CHECKSUM},
    {"begin before any user selection", kFirstBlock + 8, "\x0b", SEC_E_STRUCTURE},
    {"object statement among user selections", kFirstBlock + 8, "\x09", SEC_E_STRUCTURE},
};

TEST_F(SecurityTest, DamagedFilesDenyWithTheirCode) {
  compile(kOneSection);
  const std::string good = read_file(security_path());
  ASSERT_EQ(good.substr(0, 8), "SF  0001");
  // Confirms the first block is a user selection, so the offsets in kDamages point where they
  // claim.
  ASSERT_EQ(good[kFirstBlock + 8], SEC_OBJ_USER);
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    std::string bad = good;
    // A null bytes field means truncate at "at"; otherwise the bytes overwrite in place and the
    // length is kept.
    if (d.bytes == nullptr) bad.resize(d.at);
    else bad.replace(d.at, std::strlen(d.bytes), d.bytes);
    write_file(security_path(), bad);
    sec_context* ctx = start();
    EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
    EXPECT_EQ(sec_last_error(ctx, nullptr), d.want_code);
    char msg[kSecMsgSize];
    msg_secerr(ctx, msg);
    // Every damage code must map to some message text.
    EXPECT_NE(msg[0], '\0');
  }
}

TEST_F(SecurityTest, GarbageAfterTheLastSectionIsAnError) {
  compile(kOneSection);
  // "0040" is four stray characters, too short to be a section head.
  std::string data = read_file(security_path()) + "0040";
  write_file(security_path(), data);
  sec_context* ctx = start();
  // The user's section is found first; the check never reads past it.
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 1);
  // No section selects the user here, so the reader goes on to the trailing characters and reports
  // SEC_E_USEREOF.
  compile("USER other\n LOGON=nobody-at-all\nBEGIN\nEND\n");
  write_file(security_path(), read_file(security_path()) + "0040");
  ctx = start();
  EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
  EXPECT_EQ(sec_last_error(ctx, nullptr), SEC_E_USEREOF);
}

// Damage anywhere must end in a clean answer: allowed with no error, or denied
// with a code. Run under the address sanitizer this also shows that no damage
// makes the reader look outside its buffers.
TEST_F(SecurityTest, RandomDamageNeverGivesAnUnexplainedAnswer) {
  compile("USER first\n LOGON=nobody-at-all ~CPU=WS9@\n GROUP=$USERGROUPS,\"x y\"\nBEGIN\n"
          " JOB CPU=@ NAME=@ ACCESS=@\n FILE NAME=OTHER ACCESS=CLEAN\nEND\n"
          "USER\n LOGON=@\nBEGIN\n SCHEDULE CPU=$THISCPU NAME=A@ ACCESS=ADD,LIST\n"
          " FILE NAME=PROD@ ACCESS=BUILD\nEND\n");
  const std::string good = read_file(security_path());
  // A fixed seed makes the 400 rounds the same on every run, so a failing round number can be
  // reproduced.
  unsigned int seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 400; ++round) {
    std::string bad = good;
    // Each round overwrites 1 to 4 random bytes with random values, and every fifth round also
    // truncates at a random length, possibly 0.
    int changes = 1 + next() % 4;
    for (int i = 0; i < changes; ++i) bad[next() % bad.size()] = static_cast<char>(next() & 0xFF);
    if (round % 5 == 0) bad.resize(next() % bad.size());
    write_file(security_path(), bad);
    sec_context* ctx = start();
    int ok = security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked");
    int code = sec_last_error(ctx, nullptr);
    EXPECT_TRUE((ok == 1 && code == 0) || (ok == 0 && code != 0)) << "round " << round;
    // Closed and removed from open_ at once, so TearDown does not close it a second time and
    // contexts do not pile up over 400 rounds.
    security_close(ctx);
    open_.pop_back();
  }
}

// ---- The cipher ----

TEST(SecurityCipher, PlainBytesRunOnAsTheKey) {
  // Key "AB": 01^'A', then 02^'B', then the key wraps to the plain 01.
  unsigned char data[] = {0x01, 0x02, 0x03};
  // Worked example: 0x01^'A'(0x41)=0x40 and 0x02^'B'(0x42)=0x40. The third byte uses the plain
  // 0x01: 0x03^0x01=0x02. The second argument is not used because the section name is not empty.
  sec_encipher("AB", "unused", data, 3);
  EXPECT_EQ(data[0], 0x40);
  EXPECT_EQ(data[1], 0x40);
  EXPECT_EQ(data[2], 0x02);
  sec_decipher("AB", "unused", data, 3);
  EXPECT_EQ(data[2], 0x03);
  // A plain NUL written into the key brings the wrap forward.
  unsigned char nul[] = {0x00, 0x05, 0x07, 0x09};
  // The key stream is A, B, C, then plain byte 0x00, so the fourth byte is XORed with 0 and stays
  // 0x09.
  sec_encipher("ABC", "", nul, 4);
  EXPECT_EQ(nul[0], 0x41);
  EXPECT_EQ(nul[1], 0x05 ^ 'B');
  EXPECT_EQ(nul[2], 0x07 ^ 'C');
  EXPECT_EQ(nul[3], 0x09);
  sec_decipher("ABC", "", nul, 4);
  EXPECT_EQ(nul[0], 0x00);
  EXPECT_EQ(nul[3], 0x09);
  // An empty section name uses the default key.
  unsigned char a[] = {'x'}, b[] = {'x'};
  // Passing an empty section name with the default key as second argument gives the same result as
  // using the default key as the section name.
  sec_encipher("", "plovex", a, 1);
  sec_encipher("plovex", "", b, 1);
  EXPECT_EQ(a[0], b[0]);
}

// ---- The compiler ----

struct BadSource {
  const char* source;
  const char* want;   // the error text
};

// Each message has the form "file:line: text", where the line is the one where the fault was
// found; for a missing END that is the section's USER line.
const BadSource kBadSources[] = {
    {"LOGON=@\n", "src:1: expected USER, found LOGON=@"},
    {"USER a\n LOGON=@\nBEGIN\n FILE NAME=X ACCESS=BUILD\n", "src:1: section a has no END"},
    {"USER a\nBEGIN\nEND\n", "src:2: BEGIN without a user selection line"},
    {"USER a\n LOGON=@\nEND\n", "src:3: END without BEGIN"},
    {"USER a\n LOGON=@\nBEGIN\nUSER b\n", "src:4: USER inside section a (END missing)"},
    {"USER a\n NAME=X\n", "src:2: attribute NAME is not allowed in a user selection"},
    {"USER a\n LOGON=@ ACCESS=BUILD\n", "src:2: ACCESS= in a user selection"},
    {"USER a\n LOGON=@\nBEGIN\n FILE LOGON=x ACCESS=BUILD\nEND\n",
     "src:4: attribute LOGON is not allowed in FILE statements"},
    {"USER a\n LOGON=@\nBEGIN\n FILE NAME=X ACCESS=KILL\nEND\n",
     "src:4: action KILL does not apply to FILE"},
    {"USER a\n LOGON=@\nBEGIN\n FILE NAME=X ACCESS=FLY\nEND\n", "src:4: unknown action FLY"},
    {"USER a\n LOGON=@\nBEGIN\n FILE NAME=X\nEND\n", "src:4: statement without ACCESS="},
    {"USER a\n LOGON=@\nBEGIN\n FILE ACCESS=BUILD NAME=X\nEND\n",
     "src:4: ACCESS= must end the statement"},
    {"USER a\n LOGON=@\nBEGIN\n FILE NAME=prodsked ACCESS=BUILD\nEND\n",
     "src:4: FILE names are compared in upper case: prodsked"},
    {"USER a\n LOGON=@\nBEGIN\n TABLE NAME=X ACCESS=BUILD\nEND\n", "src:4: unknown object TABLE"},
    {"USER a\n LOGON=@\nBEGIN\n BEGIN\nEND\n", "src:4: second BEGIN"},
    {"USER a\n LOGON=$NOBODY\n", "src:2: unknown variable $NOBODY"},
    {"USER a\n LOGON=a,,b\n", "src:2: empty value"},
    {"USER a\n LOGON=\"\"\n", "src:2: empty value"},
    {"USER a\n LOGON=\"abc\n", "src:2: unclosed quote"},
    {"USER a\n FOO=1\n", "src:2: unknown attribute FOO"},
    {"USER a\n ~CPU\n", "src:2: expected ATTRIBUTE=value, found ~CPU"},
    {"USER a b\n", "src:1: section name with blanks"},
    {"USER abcdefghijabcdefghijabcdefghijabcdefg\n", "src:1: section name longer than 36 characters"},
};

TEST_F(SecurityTest, CompilerRefusesBadSourceWithFileAndLine) {
  // Written first so the final check can show that no failed compile replaced the file.
  write_file(security_path(), "untouched");
  for (const BadSource& c : kBadSources) {
    SCOPED_TRACE(c.source);
    char err[256];
    EXPECT_EQ(sec_compile_text(c.source, "src", security_path().c_str(), err, sizeof err), -1);
    EXPECT_STREQ(err, c.want);
  }
  // 255 characters is one past the 254-character limit on a value.
  std::string long_value(255, 'A');
  char err[256];
  EXPECT_EQ(sec_compile_text("USER a\n LOGON=" + long_value + "\n", "src", security_path().c_str(),
                             err, sizeof err),
            -1);
  EXPECT_STREQ(err, "src:2: value longer than 254 characters");
  // Nothing is written by a failed compile.
  EXPECT_EQ(read_file(security_path()), "untouched");
}

TEST_F(SecurityTest, CompilerWritesTheHeaderAndReadsFromAFile) {
  fs::path src = home_ / "Security.txt";
  write_file(src, fill(kOneSection));
  char err[256];
  ASSERT_EQ(sec_compile(src.c_str(), security_path().c_str(), err, sizeof err), 0) << err;
  std::string data = read_file(security_path());
  // Header layout: "SF  0001", then the compiling logon cut or blank-padded to 8, then 12 digits
  // of date and time, then the newline at offset 28.
  ASSERT_GE(data.size(), 29u);
  EXPECT_EQ(data.substr(0, 8), "SF  0001");
  EXPECT_EQ(data[28], '\n');
  std::string logon = my_logon().substr(0, 8);
  logon.resize(8, ' ');
  EXPECT_EQ(data.substr(8, 8), logon);
  for (int i = 16; i < 28; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(data[i])));
  struct stat st;
  ASSERT_EQ(stat(security_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A missing source file fails, and the error text names that file.
  EXPECT_EQ(sec_compile((home_ / "missing").c_str(), security_path().c_str(), err, sizeof err), -1);
  EXPECT_NE(std::string(err).find("missing"), std::string::npos);
}

TEST_F(SecurityTest, DefaultSourceLetsTheInstallerBuild) {
  // Covers the running user, a name containing the @ pattern character, and an empty name.
  for (std::string user : {my_logon(), std::string("ro@t"), std::string()}) {
    SCOPED_TRACE(user);
    std::string src = sec_default_source(user.c_str());
    // A name that is itself a pattern is left out, so it cannot widen the rule.
    EXPECT_EQ(src.find("ro@t"), std::string::npos);
    char err[256];
    ASSERT_EQ(sec_compile_text(src, "default", security_path().c_str(), err, sizeof err), 0)
        << err;
    sec_context* ctx = start();
    // Building is expected only when the source names the running user, or when the runner is
    // root.
    bool named = user == my_logon() || my_logon() == "root";
    EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), named ? 1 : 0);
  }
  // For a runner other than root, no section of this source selects them, so the check fails with
  // SEC_E_NOSECTION rather than a denial.
  compile(sec_default_source("someone-else"));
  if (my_logon() != "root") {
    sec_context* ctx = start();
    EXPECT_EQ(security_okay(ctx, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
    EXPECT_EQ(sec_last_error(ctx, nullptr), SEC_E_NOSECTION);
  }
}

// ---- Keywords and variables ----

TEST(SecurityKeywords, CodesAndNames) {
  EXPECT_STREQ(sec_keyword_name(SEC_CLASS_ACTIONS, 4), "CLEAN");
  EXPECT_EQ(sec_keyword_code(SEC_CLASS_ACTIONS, "BUILD"), 4);
  EXPECT_EQ(sec_keyword_code(SEC_CLASS_OBJECTS, "DATABASE"), 9);
  EXPECT_STREQ(sec_keyword_name(SEC_CLASS_OBJECTS, 9), "FILE");
  EXPECT_STREQ(sec_keyword_name(SEC_CLASS_VARIABLES, 12), "<UNKNOWN>");
  EXPECT_STREQ(sec_keyword_name(SEC_CLASS_OBJECTS, 129), "_SYM_MJOB");
  EXPECT_EQ(sec_action_applies(SEC_ACT_BUILD, SEC_OBJ_FILE), 1);
  EXPECT_EQ(sec_action_applies(SEC_ACT_BUILD, SEC_OBJ_JOB), 0);
  EXPECT_EQ(sec_attribute_allowed(SEC_ATTR_GROUP, SEC_OBJ_USER), 1);
  EXPECT_EQ(sec_attribute_allowed(SEC_ATTR_PASSWORD, SEC_OBJ_USER), 0);
  const char* kw = nullptr;
  // The name is used and the code -1 ignored.
  EXPECT_EQ(sec_get_keywords(SEC_CLASS_ATTRIBUTES, -1, "JCLACCESS", &kw), 9);
  EXPECT_STREQ(kw, "JCLACCESS");
  EXPECT_EQ(sec_get_keywords(SEC_CLASS_VARIABLES, 99, nullptr, &kw), -1);
  EXPECT_STREQ(kw, "<UNKNOWN>");
}

TEST_F(SecurityTest, StartUpSetsWorkstationVariables) {
  char msg[kSecMsgSize];
  // Trailing blanks are removed and this workstation is cut to 16 characters:
  // "ws01-very-long-name-x" reads "ws01-very-long-n".
  sec_context* ctx = ms_sec_init(nullptr, nullptr, nullptr, 0, "ws01-very-long-name-x  ", "MASTER ",
                                 msg);
  ASSERT_NE(ctx, nullptr);
  open_.push_back(ctx);
  int cursor = 0;
  EXPECT_STREQ(sec_get_variable(ctx, &cursor, SEC_VAR_THISCPU), "ws01-very-long-n");
  // THISCPU has one value, so the second call with the advanced cursor gives null.
  EXPECT_EQ(sec_get_variable(ctx, &cursor, SEC_VAR_THISCPU), nullptr);
  cursor = 0;
  EXPECT_STREQ(sec_get_variable(ctx, &cursor, SEC_VAR_MASTER), "MASTER");
  cursor = 0;
  EXPECT_STREQ(sec_get_variable(ctx, &cursor, SEC_VAR_FRAMEWORK), "$FRAMEWORK");
  cursor = 0;
  EXPECT_STREQ(sec_get_variable(ctx, &cursor, SEC_VAR_USER), my_logon().c_str());
  // A database of version 0 has names of 8 characters.
  g_db_version = 0;
  // Only the address is passed; the stub never reads the bytes behind it.
  alignas(8) char fake_handle[8];
  m_dbhandle* handle = reinterpret_cast<m_dbhandle*>(fake_handle);
  sec_context* v0 = ms_sec_init(nullptr, nullptr, &handle, 0, "WS01-LONGNAME", "MASTER", msg);
  g_db_version = 1;
  ASSERT_NE(v0, nullptr);
  open_.push_back(v0);
  cursor = 0;
  // With version 0 the name is cut to 8 characters: "WS01-LONGNAME" reads "WS01-LON".
  EXPECT_STREQ(sec_get_variable(v0, &cursor, SEC_VAR_THISCPU), "WS01-LON");
  // Without names the workstation variables are empty, and an empty value
  // stands for nothing rather than for every workstation.
  compile("USER here\n CPU=$THISCPU\nBEGIN\n FILE NAME=PRODSKED ACCESS=BUILD\nEND\n");
  sec_context* blank = ms_sec_init(nullptr, nullptr, nullptr, 0, "", "", msg);
  ASSERT_NE(blank, nullptr);
  open_.push_back(blank);
  cursor = 0;
  EXPECT_STREQ(sec_get_variable(blank, &cursor, SEC_VAR_THISCPU), "");
  EXPECT_EQ(security_okay(blank, SEC_ACT_BUILD, SEC_OBJ_FILE, "prodsked"), 0);
  // CPU=$THISCPU with an empty value matches nothing, so no section selects the user and the code
  // is SEC_E_NOSECTION.
  EXPECT_EQ(sec_last_error(blank, nullptr), SEC_E_NOSECTION);
}

}  // namespace
