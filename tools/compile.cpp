// compile-catalog and compile-security: the compilers of the message and the
// security layers, run on one source file.
#include <cstdio>
#include <string>

#include "src/libs/opts/opts.h"
#include "src/libs/security/security.h"
#include "tools/admin.h"
#include "utils/src/libs/msg/msg.h"

namespace admin {

int cmd_compile_catalog(const Args& args) {
  if (args.size() != 2) {
    fail("compile-catalog needs SRC and OUT");
    return 1;
  }
  char err[1024] = {};
  if (catalog_compile(args[0].c_str(), args[1].c_str(), err, sizeof(err)) != 0) {
    fail(err[0] != '\0' ? std::string(err) : "cannot compile " + args[0]);
    return 1;
  }
  return 0;
}

int cmd_compile_security(const Args& args) {
  if (args.empty() || args.size() > 2) {
    fail("compile-security needs SRC and optionally OUT");
    return 1;
  }
  std::string out;
  if (args.size() == 2) {
    out = args[1];
  } else {
    char name[kQualPathMax] = "Security";
    out = qualify_database_filename(DBFILE_NETWORK, name) == 0 ? std::string(name)
                                                                : home() + "/network/Security";
  }
  char err[1024] = {};
  if (sec_compile(args[0].c_str(), out.c_str(), err, sizeof(err)) != 0) {
    fail(err[0] != '\0' ? std::string(err) : "cannot compile " + args[0]);
    return 1;
  }
  return 0;
}

}  // namespace admin
