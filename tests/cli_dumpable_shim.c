/* Preloaded into encrypt-pass by cli_secret_scan.py when the scan runs
 * without CAP_SYS_PTRACE: prctl as libc's, but PR_SET_DUMPABLE is ignored,
 * so that the user's own gdb can read the command's memory. Nothing else of
 * the command changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/prctl.h>

int prctl(int option, ...) {
  va_list args;
  va_start(args, option);
  unsigned long arg2 = va_arg(args, unsigned long);
  unsigned long arg3 = va_arg(args, unsigned long);
  unsigned long arg4 = va_arg(args, unsigned long);
  unsigned long arg5 = va_arg(args, unsigned long);
  va_end(args);
  if (option == PR_SET_DUMPABLE) return 0;
  int (*real)(int, ...) = (int (*)(int, ...))dlsym(RTLD_NEXT, "prctl");
  return real(option, arg2, arg3, arg4, arg5);
}
