// The installation's home as the message layer and the time-zone names see
// it. The home directory and the options files belong to a layer above this
// one, which registers how to reach them (msg_set_home_env) before any message
// is issued; this layer never calls upward. Until then names are qualified as
// under an unknown home, the root directory, and the date format is format 1.
#include <cstring>
#include <string>

#include "utils/src/libs/msg/msg.h"
#include "utils/src/libs/msg/msg_int.h"
#include "utils/src/libs/text/text.h"

namespace {

constinit msg_home_env g_env{nullptr, nullptr};

}  // namespace

void msg_set_home_env(const msg_home_env& env) { g_env = env; }

int msg_qualify_home(char* name, int max_length) {
  if (g_env.qualify != nullptr) return g_env.qualify(name, max_length);
  if (name == nullptr || max_length <= 0) return -1;
  const std::size_t len = strnlen(name, static_cast<std::size_t>(max_length));
  if (name[0] == '/') return static_cast<int>(len);
  if (len + 1 > static_cast<std::size_t>(max_length)) return -1;
  std::memmove(name + 1, name, len + 1);
  name[0] = '/';
  return static_cast<int>(len + 1);
}

int msg_date_format_option(char* buffer) {
  if (g_env.date_format_option != nullptr) return g_env.date_format_option(buffer);
  bounded_copy(buffer, kDateFormatOptionSize, "1");
  return -1;
}
