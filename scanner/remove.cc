#include "scanner/remove.h"
