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
// the outermost one closes. Not for use from a signal handler; one thread.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  bool masked_ = false;
};

#endif
