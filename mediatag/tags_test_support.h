// The tags the media component's tests write into their files.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "library/mediatagreader.h"
#include "platform/text.h"
#include "testing/audio_fixtures.h"

// Every one of the twelve tags set, the genre a table entry (Jazz, 8).
inline testing_support::AudioTags fullTags(const std::string& title) {
    testing_support::AudioTags t;
    t.title = title;
    t.artist = "The Artist";
    t.album = "An Album";
    t.year = 1997;
    t.track = 7;
    t.genre = "Jazz";
    t.comment = "a comment";
    t.copyright = "(c) 1997 Someone";
    t.url = "http://artist.example/";
    t.encodedBy = "Encoder Person";
    t.composer = "The Composer";
    t.originalArtist = "First Singer";
    return t;
}

// The component read every tag but the genre as t has it (empty where t has none).
inline void expectTags(const IMediaTagReader& r, const testing_support::AudioTags& t) {
    EXPECT_EQ(utf16ToUtf8(r.GetTitle()), t.title);
    EXPECT_EQ(utf16ToUtf8(r.GetArtist()), t.artist);
    EXPECT_EQ(utf16ToUtf8(r.GetAlbum()), t.album);
    EXPECT_EQ(r.GetYear(), t.year);
    EXPECT_EQ(r.GetTrackNumber(), t.track);
    EXPECT_EQ(utf16ToUtf8(r.GetComments()), t.comment);
    EXPECT_EQ(utf16ToUtf8(r.GetCopyright()), t.copyright);
    EXPECT_EQ(utf16ToUtf8(r.GetURL()), t.url);
    EXPECT_EQ(utf16ToUtf8(r.GetEncodedBy()), t.encodedBy);
    EXPECT_EQ(utf16ToUtf8(r.GetComposer()), t.composer);
    EXPECT_EQ(utf16ToUtf8(r.GetOriginalArtist()), t.originalArtist);
}
