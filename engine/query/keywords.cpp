/*
 * Supplies the rows that enterQueryKeywords hands to a name table, pairing each reserved word with
 * its token code, together with the row count.
 */
#include "engine/query/keywords.h"

const dbKeyword dbKeywords[] = {
    {"all", tknAll},         {"abs", tknAbs},           {"and", tknAnd},       {"area", tknArea},
    {"asc", tknAsc},         {"between", tknBetween},   {"by", tknBy},         {"current", tknCurrent},
    {"desc", tknDesc},       {"escape", tknEscape},     {"exists", tknExists}, {"first", tknFirst},
    {"false", tknFalse},     {"follow", tknFollow},     {"from", tknFrom},     {"in", tknIn},
    {"insert", tknInsert},   {"into", tknInto},         {"is", tknIs},         {"integer", tknInteger},
    {"last", tknLast},       {"length", tknLength},     {"like", tknLike},     {"limit", tknLimit},
    {"lower", tknLower},     {"not", tknNot},           {"null", tknNull},     {"or", tknOr},
    {"order", tknOrder},     {"overlaps", tknOverlaps}, {"real", tknReal},     {"select", tknSelect},
    {"start", tknStart},     {"string", tknString},     {"table", tknTable},   {"true", tknTrue},
    {"upper", tknUpper},     {"where", tknWhere},
};
const unsigned dbKeywordCount = sizeof(dbKeywords) / sizeof(dbKeywords[0]);
// Codes run from 1 without gaps, so the last code equals the row count, here 38. A code added
// before tknWhere without its row stops the build; a word paired with the wrong code does not.
static_assert(sizeof(dbKeywords) / sizeof(dbKeywords[0]) == tknLastKeyword);
