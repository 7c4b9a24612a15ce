// The release of the programs, the one place that holds it: vezerira's banner
// and vezerira-admin --version show it, and the build reads it from
// version.cpp for the package's version.
#ifndef VZ_VEZERIRA_VERSION_H
#define VZ_VEZERIRA_VERSION_H

// " 1.9.2.2 " into text (size bytes; the blanks around it are part of the text
// the banner expects) and 0 into *patch_level.
void version(char* text, int size, int* patch_level);

#endif
