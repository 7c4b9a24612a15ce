// vezerira: selects the schedules that run on the production day and writes
// them to the production schedule file.
//
// Exit statuses: 0 normal end (also when there is nothing to do, and after -h
// or --help), 1 a refused command line or -date value, a failed start-up check
// or any fatal message, 2 a syntax error in the stored text of a schedule. A
// refused command line fails so that a nightly job started with a wrong
// argument does not pass for a run that had nothing to write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "src/libs/db/db.h"
#include "src/libs/opts/opts.h"
#include "src/libs/security/security.h"
#include "src/vezerira/vezerira.h"
#include "msgnames/vortala.h"
#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/text/text.h"

namespace {

// A standard stream that was closed when the program started would otherwise
// be taken by the next file opened, and a prompt would read from a database
// file or a message land in one. Closed ones are opened on /dev/null.
void keep_standard_streams() {
  struct stat st {};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fstat(fd, &st) == 0 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

constexpr const char* kProgramName = "VEZERIRA";
constexpr const char* kProdskedObject = "prodsked";

// The database layer's texts are UTF-8; the terminal wants the local code page.
void issue_db_text(const char* utf8_text) {
  std::size_t len = strnlen(utf8_text, M_MSG_SIZE);
  std::vector<char> local(2 * len + 1);
  if (nlq_from_utf8(nullptr, utf8_text, static_cast<int>(len), local.data(),
                    static_cast<int>(local.size())) < 0) {
    bounded_copy(local.data(), local.size(), std::string_view(utf8_text, len));
  }
  issuebuf(MSG_STDERR, local.data(), 0);
}

// The one place the program ends: after the fatal message a step returned,
// if any, with the status it gives. Standard output and error are closed
// here so that what a failed close reports comes before the exit.
[[noreturn]] void finish(vezerira_env* env, sec_context* sec, const run_status& status) {
  msg::issue(status.message());
  if (status.exit_status() == 1 && !status.message().empty()) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::fclose(stdout);
    std::fclose(stderr);
    std::exit(1);
  }
  if (sec != nullptr) security_close(sec);
  if (env != nullptr) {
    m_close_data_access(&env->dbcom);
    free_vezerira_env_lists(env);
    delete env;
  }
  std::exit(status.exit_status());
}

[[noreturn]] void fail(msg::Failure message) {
  finish(nullptr, nullptr, run_status::fails(std::move(message)));
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_streams();
  qual_file(argv);
  setUseQualHome(1);

  char version_text[32];
  int patch_level = 0;
  version(version_text, sizeof version_text, &patch_level);
  banner_rec banner{};
  c_mannounce(kProgramName, version_text, &banner, patch_level & 0xFFFF, argc, argv);
  if ((banner.flags & BANNER_VERSION) != 0) std::exit(0);
  // Like the version request, the usage needs nothing of the installation
  // but its catalog.
  if (is_help_request(argc, argv)) {
    print_usage();
    std::exit(0);
  }

  auto* env = new (std::nothrow) vezerira_env{};
  if (env == nullptr) fail(msg::failure(MSG_STDERR, msg::vortala::kOutOfMemory));

  char master[kVzNameMax + 1] = "";
  m_get_master_cpu(master);
  u_get_this_cpu(env->this_cpu_name);
  if (std::strcmp(master, env->this_cpu_name) != 0) {
    fail(msg::failure(MSG_STDERR, msg::vortala::kNotMasterWorkstation));
  }

  char msgbuf[M_MSG_SIZE] = "";
  env->db_version = 0;
  // A missing file is reported once the production schedule file is emptied
  // (require_database_files), so that no earlier day's file is left.
  if (const int rc = m_check_db_version(M_FILE_MASTSKED, 0, msgbuf, &env->db_version);
      rc != 0 && rc != M_NOFILE) {
    issue_db_text(msgbuf);
    finish(nullptr, nullptr, run_status::ends(1));
  }
  if (m_open_data_access(&env->dbcom, 0, msgbuf, env->db_version) != 0) {
    issuebuf(MSG_STDERR, msgbuf, 0);
    finish(nullptr, nullptr, run_status::ends(1));
  }

  char secmsg[kSecMsgSize] = "";
  sec_context* sec = ms_sec_init(&banner, nullptr, &env->dbcom, 0, env->this_cpu_name, master,
                                 secmsg);
  if (sec == nullptr) fail(msg::failure(MSG_STDERR, msg::vortala::kSecurityInitFailed, secmsg));
  if (security_okay(sec, SEC_ACT_BUILD, SEC_OBJ_FILE, kProdskedObject) != 1) {
    fail(msg::failure(MSG_STDERR, msg::vortala::kBuildAccessDenied));
  }

  run_status status = get_vezerira_env(env, argc, argv);
  if (!status.goes_on()) {
    // Nothing to do: the file emptied at the start is put in place (a
    // refused command line never opened one). A run that failed leaves it
    // to the cleanup at exit, as any failed run.
    if (status.exit_status() == 0) {
      if (const run_status closed = close_prodsked(env); !closed.goes_on()) status = closed;
    }
    finish(env, sec, status);
  }
  status = do_scheduler(env);
  finish(env, sec, status.goes_on() ? run_status::ends(0) : status);
}
