// Build-time catalog compiler: vz_catc SOURCE OUTPUT. Used by the build to lay
// the English catalogs into the installation tree.
#include <cstdio>

#include "utils/src/libs/msg/msg.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vz_catc SOURCE.msg OUTPUT.cat\n");
    return 2;
  }
  char err[1024];
  int rc = catalog_compile(argv[1], argv[2], err, sizeof err);
  if (rc != 0) std::fprintf(stderr, "%s\n", err);
  return rc;
}
