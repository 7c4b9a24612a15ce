// Calls that must not compile, one per value of WRONG_CALL; the test of each
// compiles this file and expects the compiler's refusal with the reason given
// in msg.h. WRONG_CALL 0 holds only right calls, so that a refusal of the
// others is not merely a broken file.
#include <string>

#include "msgnames/vortala.h"
#include "utils/src/libs/msg/msg.h"

enum Colour { kRed };

void calls() {
  char buf[256];
  unsigned short len = 0;
  msg::issue(MSG_STDERR, msg::vortala::kScheduleTextUnreadable, std::string("x"));
  msg::to_buffer(buf, &len, msg::Id{2207, 13}, 1, msg::Date{0}, msg::Errno{2});
#if WRONG_CALL == 1
  msg::issue(MSG_STDERR, msg::Id{2207, 13}, 1.5);
#elif WRONG_CALL == 2
  msg::issue(MSG_STDERR, msg::Id{2207, 13}, true);
#elif WRONG_CALL == 3
  msg::issue(MSG_STDERR, msg::Id{2207, 13}, kRed);
#elif WRONG_CALL == 4
  msg::issue(MSG_STDERR, msg::vortala::kScheduleTextUnreadable);
#elif WRONG_CALL == 5
  msg::issue(MSG_STDERR, msg::vortala::kOutOfMemory, "extra");
#elif WRONG_CALL == 6
  msg::issue(3, msg::vortala::kOutOfMemory);
#elif WRONG_CALL == 7
  msg::issue(MSG_STDOUT, msg::Id{2207, 3}, 1, 2, 3, 4, 5, 6);
#elif WRONG_CALL == 8
  msg::issue(MSG_STDOUT, msg::Id{2207, 3}, 1, msg::BlankLineAfter{});
#elif WRONG_CALL == 9
  msg::issue(MSG_STDOUT, 2207, 3);
#endif
}
