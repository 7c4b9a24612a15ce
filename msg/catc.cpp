// Build-time catalog compiler: vz_catc SOURCE OUTPUT [CATALOG HEADER]. Used by
// the build to lay the English catalogs into the installation tree and, given
// a catalog name and a header file, to write that catalog's named messages for
// the code.
#include <cstdio>

#include "utils/src/libs/msg/msg.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: vz_catc SOURCE.msg OUTPUT.cat [CATALOG HEADER.h]\n");
    return 2;
  }
  char err[1024];
  int rc = catalog_compile(argv[1], argv[2], err, sizeof err);
  if (rc == 0 && argc == 5) rc = catalog_write_names(argv[1], argv[3], argv[4], err, sizeof err);
  if (rc != 0) std::fprintf(stderr, "%s\n", err);
  return rc;
}
