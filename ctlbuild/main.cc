/*
 * Entry point: hands the command line to ctlbuild_main, which ends the process itself with the
 * build's exit status.
 */
#include "ctlbuild/ctlbuild.h"

int main(int argc, char** argv) { ctlbuild_main(argc, argv); }
