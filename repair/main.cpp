/*
 * Passes the command line to RepairToolMain and returns its result as the exit code.
 */
#include "repair/FlvRepair.h"

int main(int argc, char** argv) { return repair::RepairToolMain(argc, argv); }
