// The whole-file integrity check of a database file: the storage level
// (engine/storage/check.h), the record level (engine/records/check.h), then
// every B-tree and rectangle index against the records of its table.
//
// The file is opened read only and nothing is written to it. The indices are
// checked through a read-only dbDatabase without the record layer's hooks,
// and only when the levels below found no fault and the file was closed
// cleanly: the index walks then read only objects already vouched for. A
// B-tree of raw binary keys is checked in byte order, as the file does not say
// which comparison its program used.
//
// path may name a configuration of segmented or striped files ("@" first), as
// for dbDatabase::open. Time and memory are bounded by the file's size. Never
// throws for a damaged file; a file that cannot be opened is one problem.
#pragma once

#include "engine/storage/check.h"

dbCheckReport dbCheckFile(const char* path);

// One line per problem ("what: where"), for printing.
std::string dbDescribeProblem(const dbCheckProblem& problem);
