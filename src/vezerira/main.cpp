// vezerira: selects the schedules that run on the production day and writes
// them to the production schedule file.
#include <cstdlib>

#include "src/libs/opts/opts.h"
#include "src/vezerira/vezerira.h"
#include "utils/src/libs/msg/msg.h"

int main(int argc, char** argv) {
  qual_file(argv);
  setUseQualHome(1);

  char version_text[32];
  int patch_level = 0;
  version(version_text, sizeof version_text, &patch_level);
  banner_rec banner{};
  c_mannounce("VEZERIRA", version_text, &banner, patch_level & 0xFFFF, argc, argv);

  std::exit(0);
}
