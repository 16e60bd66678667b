/*
 * Hands the command line to QuarrowMain and returns its result.
 */
#include "shell/ProgramBody.h"

int main(int argc, char** argv) { return QuarrowMain(argc, argv); }
