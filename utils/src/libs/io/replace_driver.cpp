// The test driver of the kill and failure campaign in io_test.cpp:
// replace_driver TARGET MODE PIECE... replaces TARGET by the pieces, each
// handed to its own write, with MODE (octal). The exit status is the result
// code of the step that failed, 0 when the target was replaced.
#include <cstdlib>
#include <string>

#include "utils/src/libs/io/io.h"

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  ReplacingFile out;
  int rc = out.begin(argv[1], static_cast<mode_t>(std::strtol(argv[2], nullptr, 8)));
  for (int i = 3; rc == IO_OK && i < argc; ++i) rc = out.write(argv[i], std::string(argv[i]).size());
  if (rc == IO_OK) rc = out.commit();
  return rc;
}
