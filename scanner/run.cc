#include "scanner/run.h"
int quelmar_main(int, char**) { return 0; }
