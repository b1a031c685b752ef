// The audiolib program: parses the command line and runs one command on the
// library file through the library object and its cursor objects.
//
// Exit status: 0 success, 1 a failed operation (nothing changed), 2 a usage or
// query error. Results go to the standard output stream; messages, the
// engine's errors and the import's progress line go to the standard error
// stream. A changing command commits once at its end; an error before that
// rolls everything back.
#pragma once

constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

int runAudiolib(int argc, char** argv);
