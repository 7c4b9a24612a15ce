// init: lays out a working installation whose master is this workstation.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "src/libs/security/security.h"
#include "tools/admin.h"

namespace fs = std::filesystem;

namespace admin {
namespace {

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    fail("cannot write " + path.string());
    return false;
  }
  return true;
}

// Copies the regular files of from into to (not below).
bool copy_files(const fs::path& from, const fs::path& to, const std::string& extension) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
    if (!e.is_regular_file()) continue;
    if (!extension.empty() && e.path().extension() != extension) continue;
    fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fail("cannot copy " + e.path().string() + ": " + ec.message());
      return false;
    }
  }
  if (ec) {
    fail("cannot read " + from.string() + ": " + ec.message());
    return false;
  }
  return true;
}

std::string user_name() {
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr)
    return pw->pw_name;
  return "root";
}

}  // namespace

int cmd_init(const Args& args) {
  std::string dir;
  std::string cpu;
  std::string version_text = "1";
  std::string dateformat = "1";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--home" && has_value) dir = args[++i];
    else if (a == "--cpu" && has_value) cpu = args[++i];
    else if (a == "--version" && has_value) version_text = args[++i];
    else if (a == "--dateformat" && has_value) dateformat = args[++i];
    else {
      fail("init: unexpected argument \"" + a + "\"; usage: init --home DIR --cpu NAME "
           "[--version 0|1] [--dateformat 0|1|2|3]");
      return 1;
    }
  }
  if (dir.empty() || cpu.empty()) {
    fail("init needs --home DIR and --cpu NAME");
    return 1;
  }
  if (version_text != "0" && version_text != "1") {
    fail("init: --version must be 0 or 1");
    return 1;
  }
  if (dateformat.size() != 1 || dateformat[0] < '0' || dateformat[0] > '3') {
    fail("init: --dateformat must be 0, 1, 2 or 3");
    return 1;
  }
  const short version = static_cast<short>(version_text[0] - '0');
  if (std::string why = check_name(&cpu, version == 0 ? 8 : 16); !why.empty()) {
    fail("init: " + why);
    return 1;
  }

  std::error_code ec;
  fs::path root = fs::absolute(dir, ec);
  if (ec) {
    fail("cannot use " + dir + ": " + ec.message());
    return 1;
  }
  if (fs::exists(root / "kovrin" / "mastsked")) {
    fail(root.string() + " already holds an installation (kovrin/mastsked exists)");
    return 1;
  }
  for (const char* sub : {"bin", "kovrin", "network", "catalog/C", "zoneinfo"}) {
    fs::create_directories(root / sub, ec);
    if (ec) {
      fail("cannot create " + (root / sub).string() + ": " + ec.message());
      return 1;
    }
  }

  const fs::path bin = own_bin_dir();
  const fs::path tree = bin.parent_path();
  if (!bin.empty() && !fs::equivalent(bin, root / "bin", ec)) {
    if (!copy_files(bin, root / "bin", "")) return 1;
  }
  // The programs' banner names the owner of bin/perrax as the installation user.
  if (!fs::exists(root / "bin" / "perrax") &&
      !write_text(root / "bin" / "perrax",
                  "# The owner of this file is the installation user named in the banner.\n"))
    return 1;
  if (fs::is_directory(tree / "catalog" / "C")) {
    if (!copy_files(tree / "catalog" / "C", root / "catalog" / "C", ".cat")) return 1;
  } else {
    fail("warning: no message catalogs in " + (tree / "catalog" / "C").string());
  }
  if (fs::is_directory(tree / "zoneinfo")) {
    fs::copy(tree / "zoneinfo", root / "zoneinfo",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fail("cannot copy " + (tree / "zoneinfo").string() + ": " + ec.message());
      return 1;
    }
  } else {
    fail("warning: no zone files in " + (tree / "zoneinfo").string());
  }

  if (!write_text(root / "localopts", "# Options of this workstation\n"
                                      "thiscpu = " + cpu + "\n"
                                      "dateformat = " + dateformat + "\n"))
    return 1;
  if (!write_text(root / "kovrin" / "globalopts", "# Options of the scheduling network\n"
                                                  "master = " + cpu + "\n"
                                                  "start = 0600\n"))
    return 1;

  if (!set_home(root.string())) {
    fail("cannot use " + root.string() + " as the installation directory");
    return 1;
  }
  m_dbhandle* h = nullptr;
  char msg[M_MSG_SIZE] = {};
  if (m_open_data_access(&h, 0, msg, version) != 0) {
    fail(msg);
    return 1;
  }
  for (int number = M_FILE_MASTSKED; number <= M_FILE_PROMPTS; ++number) {
    if (m_open_file(h, number) != 0) {
      const int rc = db_fail(h);
      m_close_data_access(&h);
      return rc;
    }
  }
  m_close_data_access(&h);

  char err[512] = {};
  const std::string security = (root / "network" / "Security").string();
  if (sec_compile_text(sec_default_source(user_name().c_str()), "default security",
                       security.c_str(), err, sizeof(err)) != 0) {
    fail(std::string("cannot write the security file: ") + err);
    return 1;
  }
  std::printf("installation %s: master %s, database version %d\n", root.c_str(), cpu.c_str(),
              version);
  return 0;
}

}  // namespace admin
