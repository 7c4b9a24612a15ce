// The deferring handler behind InterruptsHeld (see interrupts.h).
//
// Invariant: g_held is nonzero exactly while some span is open, and g_pending
// names a signal only while g_held is nonzero; the handler reads both and
// nothing else, so it stays async-signal-safe.
#include "utils/src/libs/io/interrupts.h"

#include <signal.h>

#include <atomic>
#include <cstdio>

namespace {

enum class Mode { kUnset, kDeferring, kMasking };
Mode g_mode = Mode::kUnset;
// Atomic, and lock-free so that the handler may touch them: a parse on a
// second thread opens spans too.
std::atomic<int> g_held{0};
std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Called (async-signal-safe) just before the default action of a signal
// this module handles.
void (*volatile g_before_default)() = nullptr;
sigset_t g_mask_saved;
int g_mask_depth = 0;

constexpr int kSignals[] = {SIGINT, SIGQUIT};

void act_by_default(int sig) {
  if (void (*before)() = g_before_default) before();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void on_interrupt(int sig) {
  if (g_held != 0) {
    g_pending = sig;
    return;
  }
  // Outside every span the signal does what it would have done without us.
  // While this handler runs the signal is blocked, so the raised one is
  // delivered, with the default action, as the handler returns.
  act_by_default(sig);
}

// Takes the two signals over where they still have their default action; a
// handler of someone else's means spans must mask instead.
Mode install() {
  struct sigaction old[2];
  for (int i = 0; i < 2; ++i) {
    if (sigaction(kSignals[i], nullptr, &old[i]) != 0) return Mode::kMasking;
    const bool own = (old[i].sa_flags & SA_SIGINFO) != 0 ||
                     (old[i].sa_handler != SIG_DFL && old[i].sa_handler != SIG_IGN);
    if (own) return Mode::kMasking;
  }
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaddset(&sa.sa_mask, s);
  // System calls the signal lands in go on (a lock wait, a read), as they did
  // while the signal was masked.
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) {
    if (old[i].sa_handler == SIG_IGN) continue;
    if (sigaction(kSignals[i], &sa, nullptr) != 0) return Mode::kMasking;
  }
  return Mode::kDeferring;
}

}  // namespace

InterruptsHeld::InterruptsHeld() {
  if (g_mode == Mode::kUnset) g_mode = install();
  if (g_mode == Mode::kMasking) {
    masked_ = true;
    if (g_mask_depth++ == 0) {
      sigset_t set;
      sigemptyset(&set);
      for (int s : kSignals) sigaddset(&set, s);
      sigprocmask(SIG_BLOCK, &set, &g_mask_saved);
    }
    return;
  }
  ++g_held;
}

InterruptsHeld::~InterruptsHeld() {
  if (masked_) {
    if (--g_mask_depth == 0) sigprocmask(SIG_SETMASK, &g_mask_saved, nullptr);
    return;
  }
  if (--g_held == 0 && g_pending != 0) {
    const int sig = g_pending.exchange(0);
    // Standard output may be buffered (not a terminal): what the program
    // said before the interrupt reaches the log before the default action
    // ends the process. Safe here, outside the handler.
    std::fflush(stdout);
    act_by_default(sig);
  }
}

void interrupts_before_default(void (*cleanup)()) {
  if (g_mode == Mode::kUnset) g_mode = install();
  g_before_default = cleanup;
}
