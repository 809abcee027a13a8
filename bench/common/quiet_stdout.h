// Standard output sent to /dev/null while the object lives: the libraries'
// trace lines would flood a benchmark's report.
#ifndef ZELK_BENCH_QUIET_STDOUT_H
#define ZELK_BENCH_QUIET_STDOUT_H

#include <stdio.h>
#include <unistd.h>

struct QuietStdout {
  int saved;
  QuietStdout() {
    fflush(stdout);
    saved = dup(1);
    FILE *null = freopen("/dev/null", "w", stdout);
    (void)null;
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;
};

#endif
