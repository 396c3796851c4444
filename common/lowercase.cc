#include "common/lowercase.h"

void lowercase(char* s)
{
  for (; *s; ++s)
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}
