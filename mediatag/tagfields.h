// The twelve tags as each kind of tag holds them, and their merging: where a
// format has several tags, each field comes from the first tag that has it.
// The field names each kind is read from are those of the table in
// mediatag/taglibreader.h.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include <taglib/tstring.h>

#include "mediatag/mediafile.h"

namespace TagLib {
namespace ID3v1 { class Tag; }
namespace ID3v2 { class Tag; }
namespace APE { class Tag; }
namespace Ogg { class XiphComment; }
namespace MP4 { class Tag; }
namespace ASF { class Tag; }
namespace RIFF::Info { class Tag; }
}  // namespace TagLib

// One tag's fields; empty texts and zero numbers where it has none.
struct TagFields {
    std::u16string title, artist, album, comments, copyright, url, encodedBy, composer, originalArtist;
    unsigned int year = 0;
    unsigned int track = 0;
    std::optional<int16_t> genre;  // absent: the tag names no genre; genreNone: it names one not in the table
};

// A null tag has no fields.
TagFields fieldsOfId3v2(const TagLib::ID3v2::Tag* tag);
TagFields fieldsOfId3v1(const TagLib::ID3v1::Tag* tag);
TagFields fieldsOfApe(const TagLib::APE::Tag* tag);
TagFields fieldsOfXiph(const TagLib::Ogg::XiphComment* tag);
TagFields fieldsOfMp4(const TagLib::MP4::Tag* tag);
TagFields fieldsOfAsf(const TagLib::ASF::Tag* tag);
TagFields fieldsOfInfo(const TagLib::RIFF::Info::Tag* tag);

// Each of info's twelve tags from the first of tags that has it (genre: the
// first that names one; genreNone when none does). Year and track are capped
// at INT32_MAX and INT16_MAX.
void takeTags(std::initializer_list<TagFields> tags, MediaFileInfo& info);

// text as UTF-16, cut to at most maxTextBytes bytes of UTF-8 at a character boundary.
std::u16string boundedText(const TagLib::String& text);
