#include "utils/src/libs/io/interrupts.h"

#include <signal.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

int g_fd = -1;
volatile sig_atomic_t g_handled = 0;

void note(const char* s) {
  if (write(g_fd, s, 1) != 1) _exit(99);
}

void count_signal(int) { g_handled = g_handled + 1; }

struct Outcome {
  std::string notes;  // what the child wrote before it ended
  int signal = 0;     // the signal that ended it, or 0
  int status = -1;    // its exit status when no signal did
};

// Runs body in a child (each child starts with the signals' default actions,
// so the handler is installed afresh) and reports how it ended.
Outcome run_child(void (*body)()) {
  int p[2];
  if (pipe(p) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    g_fd = p[1];
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    body();
    _exit(0);
  }
  close(p[1]);
  Outcome o;
  char c;
  while (read(p[0], &c, 1) == 1) o.notes += c;
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  return o;
}

TEST(Interrupts, HeldUntilTheOutermostSpanEndsThenTheDefaultAction) {
  struct Case {
    const char* name;
    void (*body)();
    const char* notes;
    int signal;
  };
  const Case cases[] = {
      {"interrupt in a span",
       [] {
         {
           InterruptsHeld h;
           raise(SIGINT);
           note("a");
         }
         note("b");
       },
       "a", SIGINT},
      {"quit in a span",
       [] {
         {
           InterruptsHeld h;
           raise(SIGQUIT);
           note("a");
         }
         note("b");
       },
       "a", SIGQUIT},
      {"nested spans",
       [] {
         InterruptsHeld outer;
         {
           InterruptsHeld inner;
           raise(SIGINT);
           note("a");
         }
         note("b");
       },
       "ab", SIGINT},
      {"outside any span after one ended",
       [] {
         { InterruptsHeld h; }
         note("a");
         raise(SIGINT);
         note("b");
       },
       "a", SIGINT},
      {"output buffered before an interrupt in a span",
       [] {
         // Standard output into the pipe, nothing of the parent's buffer
         // with it; "a" without a line end stays in the buffer either way.
         __fpurge(stdout);
         if (dup2(g_fd, STDOUT_FILENO) < 0) _exit(98);
         std::fputs("a", stdout);
         {
           InterruptsHeld h;
           raise(SIGINT);
         }
         note("b");
       },
       "a", SIGINT},
      {"spans without a signal",
       [] {
         for (int i = 0; i < 3; ++i) InterruptsHeld h;
         note("a");
       },
       "a", 0},
  };
  for (const Case& c : cases) {
    const Outcome o = run_child(c.body);
    EXPECT_EQ(o.notes, c.notes) << c.name;
    EXPECT_EQ(o.signal, c.signal) << c.name;
  }
}

TEST(Interrupts, AnIgnoredSignalStaysIgnored) {
  const Outcome o = run_child([] {
    signal(SIGINT, SIG_IGN);
    {
      InterruptsHeld h;
      raise(SIGINT);
    }
    raise(SIGINT);
    note("a");
  });
  EXPECT_EQ(o.notes, "a");
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, 0);
}

TEST(Interrupts, TheProgramsOwnHandlerRunsAfterTheSpan) {
  const Outcome o = run_child([] {
    signal(SIGINT, count_signal);
    {
      InterruptsHeld h;
      raise(SIGINT);
      note(g_handled == 0 ? "0" : "x");
    }
    note(g_handled == 1 ? "1" : "x");
    // The mask is as it was: a later signal reaches the handler at once.
    raise(SIGINT);
    note(g_handled == 2 ? "2" : "x");
  });
  EXPECT_EQ(o.notes, "012");
  EXPECT_EQ(o.status, 0);
}

}  // namespace
