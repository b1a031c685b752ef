/*
 * Pins the genre table from both sides: spellings and numbers that must not move, inputs that must
 * not match, and the fallback for numbers out of range.
 */
#include "mediatag/genretable.h"

#include <gtest/gtest.h>

TEST(GenreTable, NamesThatStoredLibrariesHoldAreKeptByteForByte) {
    struct Entry {
        int number;
        const char* name;
    } entries[] = {{0, "Blues"},          {12, "Other"},       {17, "Rock"},         {67, "Psychadelic"},
                   {99, "Acoustic "},     {118, "Rhytmic Soul"}, {140, "Contemporary C"}, {147, "SynthPop"}};
    for (const Entry& e : entries) {
        // Comparing a string_view with a C string compares contents, so the trailing blank of
        // entry 99 counts.
        EXPECT_EQ(genreNames[e.number], e.name) << e.number;
        EXPECT_EQ(genreNumberOf(e.name), e.number) << e.name;
    }
}

TEST(GenreTable, OnlyAnExactNameHasANumber) {
    // Near misses differ by case, by a blank at either end, or by a longer or shorter text; the
    // empty name shows that no entry was left blank.
    for (const char* name : {"Acoustic", "rock", " Rock", "Rock ", "", "Shoegaze", "Contemporary Christian"}) {
        EXPECT_EQ(genreNumberOf(name), genreNone) << '"' << name << '"';
    }
}

TEST(GenreTable, NumbersOutsideTheTableAreFiledUnderOther) {
    // -1 and 148 lie just beyond the two ends, and 255 is genreNone.
    for (int number : {-1, 148, 255, -32768, 32767}) EXPECT_EQ(genreNameOf(number), "Other") << number;
    EXPECT_EQ(genreNameOf(99), "Acoustic ");
    EXPECT_EQ(genreNameOf(0), "Blues");
    EXPECT_EQ(genreNameOf(147), "SynthPop");
}

TEST(GenreTable, NamesAreDistinct) {
    // genreNumberOf takes the first match, so a repeated name would hide a number.
    for (int i = 0; i < genreCount; i++) EXPECT_EQ(genreNumberOf(genreNames[i]), i) << genreNames[i];
}
