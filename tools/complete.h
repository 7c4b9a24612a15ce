// The names the shell's completion offers (packaging/bash-completion): the
// hidden "vezerira-admin --complete schedules|calendars WORD", which prints
// one name per line of the installation's schedules (WS#NAME) or calendars
// that begin with WORD, upper-cased as they are stored. It walks the index
// only, never a schedule's text, so that a completion stays quick on a large
// database, and prints nothing (status 1) when the database cannot be read.
#ifndef VZ_TOOLS_COMPLETE_H
#define VZ_TOOLS_COMPLETE_H

#include <string>

namespace admin {

int complete_names(const std::string& kind, const std::string& word);

}  // namespace admin

#endif
