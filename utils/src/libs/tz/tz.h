// Time-zone names given with AT, UNTIL and DEADLINE times of schedules: a fixed
// table of 32 three-letter identifiers, each standing for a region zone whose
// compiled zone file must load from the installation's zoneinfo directory.
#ifndef VZ_TZ_TZ_H
#define VZ_TZ_TZ_H

// 0 when the zone is valid; -1 when it is not; -2 for a missing or empty name.
// strict: only the 32 identifiers are accepted (in any mix of case); region
// names are refused even when their zone file exists.
int libtz_valid_timezone(const char* name, int strict);

// 1 and the region zone in result (result_size bytes) when name is one of the
// identifiers (compared without regard to case); -1 and name copied unchanged
// (cut to fit) otherwise.
int libtz_map_jdk117_name(const char* name, char* result, int result_size);

// The zone directory: "zoneinfo" under the installation's home directory (as
// registered with the message layer, see msg_set_home_env), or "/zoneinfo"
// when the home is unknown. A non-null dir replaces it (for tools
// and tests that carry their own zone files); null returns to the default.
void libtz_set_zone_dir(const char* dir);

#endif
