// compile-catalog and compile-security: the compilers of the message and the
// security layers, run on one source file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/libs/opts/opts.h"
#include "src/libs/security/security.h"
#include "tools/admin.h"
#include "utils/src/libs/msg/msg.h"

namespace admin {
namespace {

// A compiler's refusal: "SRC:LINE: reason" for a place in the source, in the
// form of the loaders' input errors; anything else (a file that cannot be
// read or written, its name first) in the plain form.
void fail_compile(const std::string& src, const char* err) {
  const std::string text = err;
  if (text.empty()) {
    fail(src, "cannot be compiled");
    return;
  }
  const std::string lead = src + ":";
  if (text.compare(0, lead.size(), lead) == 0) {
    const std::size_t digits = text.find_first_not_of("0123456789", lead.size());
    if (digits != std::string::npos && digits > lead.size() && text.compare(digits, 2, ": ") == 0) {
      const int line = std::atoi(text.c_str() + lead.size());
      if (line > 0) {
        fail_at(src, line, text.substr(digits + 2));
        return;
      }
      fail(src, text.substr(digits + 2));
      return;
    }
  }
  if (text.find(": ") == std::string::npos) fail(src, text);
  else fail(text);
}

}  // namespace

int cmd_compile_catalog(const Args& args) {
  if (args.size() != 2) {
    fail("compile-catalog: needs SRC and OUT");
    return 1;
  }
  char err[1024] = {};
  if (catalog_compile(args[0].c_str(), args[1].c_str(), err, sizeof(err)) != 0) {
    fail_compile(args[0], err);
    return 1;
  }
  return 0;
}

int cmd_compile_security(const Args& args) {
  if (args.empty() || args.size() > 2) {
    fail("compile-security: needs SRC and optionally OUT");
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
    fail_compile(args[0], err);
    return 1;
  }
  return 0;
}

}  // namespace admin
