/*
 * Program entry point: passes argc and argv to quelmar_main and returns its status.
 */
#include "scanner/run.h"

int main(int argc, char** argv) { return quelmar_main(argc, argv); }
