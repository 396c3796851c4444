#include "scanner/attach.h"
