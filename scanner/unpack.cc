#include "scanner/unpack.h"
