// SIGINT and SIGQUIT never interrupt a parse or a record write: an operator's
// interrupt that arrives during one takes effect, with the signal's default
// action, the moment the last such span ends.
//
// A handler installed once per process holds the signal back while a span is
// open, so opening and closing a span costs no system call (a parse per
// schedule and a write per record add up to hundreds of thousands of them).
// A signal the process ignores stays ignored. Where the program has handlers
// of its own for these signals, spans fall back to blocking the two signals
// with the signal mask, which leaves those handlers in charge.
#ifndef VZ_IO_INTERRUPTS_H
#define VZ_IO_INTERRUPTS_H

// Opens a span for its lifetime. Spans nest; the held signal is acted on when
// the outermost one closes. Not for use from a signal handler. Spans may be
// opened on several threads (the held count is atomic), but where the program
// handles the signals itself the mask they fall back to is per thread.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  bool masked_ = false;
};

// Takes the two signals over now (as the first span would), and has cleanup
// run (async-signal-safe: unlink, nothing that allocates) just before either
// takes its default action, held back or not: so that a program cleaning up
// on an interrupt needs no handler of its own, which would make every span
// fall back to the signal mask. Null removes it. Where the program already
// handles the signals, cleanup is not called.
void interrupts_before_default(void (*cleanup)());

#endif
