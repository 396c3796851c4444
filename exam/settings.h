// Reading the settings: the environment and control/qlattach, once at
// start-up, in the same way for every program that runs the examination
// (the scanner, and quelmar-check over stored mail).
#pragma once

#include "exam/state.h"

// QUELMAR_UNPACK_TIMEOUT as the run takes it, in seconds.
int unpack_timeout_from_env();

// Every setting from the environment, and the list from control/qlattach
// (read through buffer), into s.
void read_settings(settings* s, step_buffer_t& buffer);
