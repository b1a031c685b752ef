// The first records of a sorted selection taken from the B-tree of the first
// ORDER BY key instead of from the records.
//
// A selection found through the index of its condition holds oids only; a
// sort then reads every selected record for its key. Walking the first key's
// index in the wanted direction and keeping the entries whose oid is selected
// reads no record at all: when LIMIT wants few of many records, about
// keep x tableRows / selected entries until keep are found, plus the entries
// tied with the last of them; when every selected record is wanted, the tree
// up to the last of them, worth it when they are a good part of the table. Those go through the same dbTopEntries as a
// sort (delivery position in `selected` as seq, full keys compared for ties),
// so the result, ties included, is exactly the sort's. This relies on the
// tree ordering its keys as the sort orders the field's values, which holds
// for every tree but a case-folding one (its keys are lowered), and on every
// record of the table having its entry.
//
// dbFirstInIndexOrder returns false and leaves out empty when the index is of
// no use here or the walk is not expected to cost less than the sort (a few
// entries walked cost what one record read for its key does); also when the
// walk passes the point where it costs as much as the sort (the selected
// records sit at the far end of the order), so the caller sorts instead.
// Errors are the tree's (damage: dbException errFile) and those of reading
// records for tied keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/query/select.h"
#include "engine/query/querynode.h"
#include "engine/storage/database.h"

bool dbFirstInIndexOrder(dbDatabase& db, const void* argBase, const dbOrderItem* list, uint32_t tableRows,
                         const std::vector<oid>& selected, size_t keep, dbSelectStatistics& stats,
                         std::vector<oid>& out);
