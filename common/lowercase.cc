/*
 * Lowercases a NUL-terminated string in place, up to its first NUL.
 */
#include "common/lowercase.h"

void lowercase(char* s)
{
  for (; *s; ++s) *s = lowercase_byte(*s);
}
