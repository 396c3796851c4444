#include "scanner/envelope.h"
