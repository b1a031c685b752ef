// What the program adds to the engine's message when a condition cannot be
// run: the usual slips of a newcomer to the query language, each with the
// way to write it.
#pragma once

#include <string>

#include "app/error.h"

// A line of advice for the problem, or empty when there is none to give.
std::string queryHint(const QueryProblem& problem);

// The condition and, under it, a caret at the position the engine named: two
// lines indented by two spaces, for a terminal. Empty when no position is named.
std::string queryCaret(const QueryProblem& problem);

// The fields of the tracks table for `tracks --help`, wrapped to lines.
std::string trackFieldsHelp();
