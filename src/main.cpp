/*
 * Hands the command line to vz::app_main and returns its status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return vz::app_main(argc, argv); }
