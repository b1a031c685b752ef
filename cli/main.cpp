/*
 * Passes the arguments to runAudiolib, whose result becomes the exit status.
 */
#include "cli/app.h"

int main(int argc, char** argv) { return runAudiolib(argc, argv); }
