/*
 * Hands the command line to entryMain, whose result becomes the exit status.
 */
#include "server/entry.h"

int main(int argc, char** argv) { return th::entryMain(argc, argv); }
