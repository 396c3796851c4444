/*
 * Puts the same handler and flags, with an empty mask, on each listed signal. It keeps going past
 * failures and reports the errno of the first one.
 */
#include "common/signals.h"

#include <cerrno>
#include <csignal>

int signals_handle(std::initializer_list<int> sigs, void (*handler)(int), int flags)
{
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  int first_error = 0;
  for (const int sig : sigs)
    if (sigaction(sig, &action, nullptr) == -1 && first_error == 0) first_error = errno;
  if (first_error == 0) return 0;
  errno = first_error;
  return -1;
}

int signals_ignore(std::initializer_list<int> sigs) { return signals_handle(sigs, SIG_IGN); }

int signals_default(std::initializer_list<int> sigs) { return signals_handle(sigs, SIG_DFL); }
