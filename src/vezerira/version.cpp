// The program's release text for the banner.
#include "src/vezerira/version.h"

#include "utils/src/libs/text/text.h"

// The release of this program as the banner shows it; the blanks around it are
// part of the text the banner expects. vezerira-admin --version shows it too,
// and the build reads the package's version from the quoted text below
// (cmake/version.cmake), so it stays one release number between two blanks.
void version(char* text, int size, int* patch_level) {
  if (text != nullptr && size > 0) bounded_copy(text, static_cast<std::size_t>(size), " 1.9.2.2 ");
  if (patch_level != nullptr) *patch_level = 0;
}
