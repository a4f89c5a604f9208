/*
 * Passes the process arguments to program_main and returns its exit status.
 */
#include "app/program.h"

int main(int argc, char** argv) { return velmora::program_main(argc, argv); }
