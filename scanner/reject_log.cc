#include "scanner/reject_log.h"
