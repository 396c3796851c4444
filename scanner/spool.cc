#include "scanner/spool.h"
