// The reserved words of the query language and their token codes.
//
// The lexer tells a keyword from a name with one name-table lookup: every
// keyword is entered into the table once per module, with its code.
#pragma once

#include <cstdint>

#include "engine/records/nametable.h"

// Token codes of the keywords, as stored in a name entry. tknName marks an
// ordinary name; the lexer's other tokens (operators, literals, end of text)
// use codes above tknLastKeyword.
enum dbKeywordCode : uint8_t {
    tknName = dbNameTable::ordinaryName,
    tknAll = 1,
    tknAbs,
    tknAnd,
    tknArea,
    tknAsc,
    tknBetween,
    tknBy,
    tknCurrent,
    tknDesc,
    tknEscape,
    tknExists,
    tknFirst,
    tknFalse,
    tknFollow,
    tknFrom,
    tknIn,
    tknInsert,
    tknInto,
    tknIs,
    tknInteger,
    tknLast,
    tknLength,
    tknLike,
    tknLimit,
    tknLower,
    tknNot,
    tknNull,
    tknOr,
    tknOrder,
    tknOverlaps,
    tknReal,
    tknSelect,
    tknStart,
    tknString,
    tknTable,
    tknTrue,
    tknUpper,
    tknWhere,
    tknLastKeyword = tknWhere,
};

// The 38 reserved words with their codes, in alphabetical order of the language's list.
extern const dbKeyword dbKeywords[];
extern const unsigned dbKeywordCount;

// Enters the keywords into table (once per table; later calls change nothing).
inline void enterQueryKeywords(dbNameTable& table) { table.enterKeywords(dbKeywords, dbKeywordCount); }
