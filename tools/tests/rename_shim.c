/* SPDX-License-Identifier: MIT
 * A stand-in for rename(), preloaded into tavrix-filter by tool_test to
 * reach the moments between the renames of a set of files, which no timing
 * from outside can hit: a rename onto a name that contains
 * TAVRIX_TEST_RENAME_SIGNAL first raises SIGINT, and one onto a name that
 * contains TAVRIX_TEST_RENAME_FAIL fails with EIO. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int names(const char* to, const char* variable) {
  const char* mark = getenv(variable);
  return mark && *mark && strstr(to, mark) != NULL;
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (names(to, "TAVRIX_TEST_RENAME_FAIL")) {
    errno = EIO;
    return -1;
  }
  if (names(to, "TAVRIX_TEST_RENAME_SIGNAL")) raise(SIGINT);
  return real(from, to);
}
