/*
 * Starts the application by handing the command line to plovrin::run.
 */
#include "lib/startup.h"

int main(int argc, char** argv) { return plovrin::run(argc, argv); }
