// Signal dispositions, set one list of signals at a time. Every caller
// wants the same thing of each disposition: nothing blocked while its
// handler runs, and only the flags it names (a handler without SA_RESTART
// interrupts a wait, which is how a stop reaches a waiting loop).
#pragma once

#include <initializer_list>

// Each signal in the list handled by handler with exactly flags. Every
// signal is tried; 0, or -1 with errno of the first that failed.
int signals_handle(std::initializer_list<int> sigs, void (*handler)(int), int flags = 0);

// Each signal in the list ignored, as signals_handle.
int signals_ignore(std::initializer_list<int> sigs);

// Each signal in the list back to its default action, as signals_handle.
int signals_default(std::initializer_list<int> sigs);
