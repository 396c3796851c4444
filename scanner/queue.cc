#include "scanner/queue.h"
