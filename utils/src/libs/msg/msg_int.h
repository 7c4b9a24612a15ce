// The message layer's own declarations, shared by its files and its tests but
// by no other layer.
#ifndef VZ_MSG_MSG_INT_H
#define VZ_MSG_MSG_INT_H

// Catalog numbers run from 0 to 15.
constexpr int kCatalogCount = 16;

// The catalog of a catalog number (the thousands of a set as issued): "tarvel"
// for 1, "vortala" for 2, "" for a number with no catalog in this installation.
const char* catalog_name(int catalog_number);

#endif
