/*
 * Converts each kind of TagLib tag into a TagFields and merges several of those into one
 * MediaFileInfo. Each fieldsOf function returns an empty result for a null tag, lets takeCommon
 * fill the shared fields, then adds or replaces fields through the lookup helper for its kind of
 * tag. The lookups try their names in the order given and stop at the first usable text. Texts are
 * cut by boundedText on the way, and takeTags finally picks a value for each field by the order of
 * the tags. The functions share no state, so they depend only on their arguments.
 */
#include "mediatag/tagfields.h"

#include <algorithm>
#include <climits>

#include <taglib/apetag.h>
#include <taglib/asftag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/urllinkframe.h>
#include <taglib/xiphcomment.h>

#include "mediatag/genretable.h"
#include "platform/text.h"

namespace {

using Keys = std::initializer_list<const char*>;

// The first non-empty text of a list of values.
std::u16string firstOf(const TagLib::StringList& values) {
    for (const TagLib::String& value : values) {
        if (!value.isEmpty()) return boundedText(value);
    }
    return {};
}

// At most five digits, so the value (99999 or less) cannot overflow the later toInt. Signs and
// spaces are refused, leading zeros are not: "00017" counts as 17.
bool isDecimal(const TagLib::String& text) {
    if (text.isEmpty() || text.size() > 5) return false;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
    }
    return true;
}

// The text is cut and turned into UTF-8 before the lookup, which gives genreNone for a text it
// does not find.
int16_t genreOfText(const TagLib::String& text) { return genreNumberOf(utf16ToUtf8(boundedText(text))); }

// Genre texts: the first one in the table decides; genreNone when texts are
// named and none is in it; absent when there are none. withNumbers also takes
// a decimal text as a genre number (the ID3v2 numeric reference).
std::optional<int16_t> genreOfTexts(const TagLib::StringList& values, bool withNumbers) {
    // Keeps "a genre is named but unknown" apart from "no genre at all"; takeTags treats the two
    // differently.
    bool named = false;
    for (const TagLib::String& value : values) {
        if (value.isEmpty()) continue;
        named = true;
        // A decimal text is not looked up as a name here. With the values "99999" and "17", the
        // first lies past the table and is passed over, and the second returns 17.
        if (withNumbers && isDecimal(value)) {
            const int number = value.toInt();
            if (number < genreCount) return static_cast<int16_t>(number);
        } else if (int16_t number = genreOfText(value); number != genreNone) {
            return number;
        }
    }
    if (named) return genreNone;
    return std::nullopt;
}

// The title, artist, album, comment, year and track of TagLib's common tag
// interface, which every kind of tag maps to its own field names.
void takeCommon(const TagLib::Tag& tag, TagFields& f) {
    // Every field is overwritten, so a caller must run this before its own lookups. A year or
    // track of 0 means that the tag has none.
    f.title = boundedText(tag.title());
    f.artist = boundedText(tag.artist());
    f.album = boundedText(tag.album());
    f.comments = boundedText(tag.comment());
    f.year = tag.year();
    f.track = tag.track();
}

// ID3v2: text frames give their first non-empty field; URL frames their URL
// (WXXX only without a description).
std::u16string id3v2Text(const TagLib::ID3v2::Tag& tag, Keys ids) {
    for (const char* id : ids) {
        for (const TagLib::ID3v2::Frame* frame : tag.frameList(id)) {
            // UserUrlLinkFrame derives from UrlLinkFrame, so it must be tested first; otherwise a
            // WXXX frame with a description would be taken as a plain URL. Such a frame is skipped
            // and the search goes on with the next one.
            if (auto user = dynamic_cast<const TagLib::ID3v2::UserUrlLinkFrame*>(frame)) {
                if (user->description().isEmpty() && !user->url().isEmpty()) return boundedText(user->url());
            } else if (auto url = dynamic_cast<const TagLib::ID3v2::UrlLinkFrame*>(frame)) {
                if (!url->url().isEmpty()) return boundedText(url->url());
            } else if (auto text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
                if (std::u16string value = firstOf(text->fieldList()); !value.empty()) return value;
            }
        }
    }
    return {};
}

// The keys must be given in upper case, the form in which TagLib stores the field names of a
// Vorbis comment.
std::u16string xiphText(const TagLib::Ogg::XiphComment& tag, Keys keys) {
    const TagLib::Ogg::FieldListMap& fields = tag.fieldListMap();
    for (const char* key : keys) {
        auto it = fields.find(key);
        if (it == fields.end()) continue;
        if (std::u16string value = firstOf(it->second); !value.empty()) return value;
    }
    return {};
}

std::u16string apeText(const TagLib::APE::Tag& tag, Keys keys) {
    const TagLib::APE::ItemListMap& items = tag.itemListMap();  // keys in upper case
    for (const char* key : keys) {
        auto it = items.find(key);
        // An item that holds binary data or a locator counts as missing, so the next key still
        // gets its turn.
        if (it == items.end() || it->second.type() != TagLib::APE::Item::Text) continue;
        if (std::u16string value = firstOf(it->second.values()); !value.empty()) return value;
    }
    return {};
}

// Atom names are matched exactly, case included.
std::u16string mp4Text(const TagLib::MP4::Tag& tag, Keys atoms) {
    for (const char* atom : atoms) {
        if (!tag.contains(atom)) continue;
        if (std::u16string value = firstOf(tag.item(atom).toStringList()); !value.empty()) return value;
    }
    return {};
}

std::u16string asfText(const TagLib::ASF::Tag& tag, Keys names) {
    for (const char* name : names) {
        if (!tag.contains(name)) continue;
        for (const TagLib::ASF::Attribute& value : tag.attribute(name)) {
            // Attributes of another type, such as numbers or raw bytes, are passed over, and the
            // next value of the same name is tried.
            if (value.type() != TagLib::ASF::Attribute::UnicodeType) continue;
            if (!value.toString().isEmpty()) return boundedText(value.toString());
        }
    }
    return {};
}

std::u16string infoText(const TagLib::RIFF::Info::Tag& tag, Keys ids) {
    for (const char* id : ids) {
        const TagLib::String value = tag.fieldText(id);
        if (!value.isEmpty()) return boundedText(value);
    }
    return {};
}

}  // namespace

std::u16string boundedText(const TagLib::String& text) {
    // A character takes at least one byte: more characters than bytes allowed never fit.
    const TagLib::String head = text.size() > maxTextBytes ? text.substr(0, maxTextBytes) : text;
    // The first cut only bounds the work; this second one sets the real limit in bytes. With 65536
    // bytes allowed, 100000 characters of three bytes each are cut to 65536 characters, then to
    // 21845, which take 65535 bytes.
    const std::string utf8 = head.to8Bit(true);
    return utf8ToUtf16(utf8Prefix(utf8, maxTextBytes));
}

TagFields fieldsOfId3v2(const TagLib::ID3v2::Tag* tag) {
    TagFields f;
    if (tag == nullptr) return f;
    takeCommon(*tag, f);
    // Title, artist and album replace what takeCommon stored, because the common interface joins
    // several values of a frame into one text while id3v2Text takes the first non-empty one.
    // Comments, year and track stay as takeCommon left them.
    f.title = id3v2Text(*tag, {"TIT2"});
    f.artist = id3v2Text(*tag, {"TPE1"});
    f.album = id3v2Text(*tag, {"TALB"});
    f.copyright = id3v2Text(*tag, {"TCOP"});
    f.url = id3v2Text(*tag, {"WXXX", "WOAR", "WOAF"});
    f.encodedBy = id3v2Text(*tag, {"TENC"});
    f.composer = id3v2Text(*tag, {"TCOM"});
    f.originalArtist = id3v2Text(*tag, {"TOPE"});
    TagLib::StringList genres;
    // The values of all TCON frames are gathered before deciding, so an unknown genre in one frame
    // does not hide a known one in a later frame.
    for (const TagLib::ID3v2::Frame* frame : tag->frameList("TCON")) {
        if (auto text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
            genres.append(text->fieldList());
        }
    }
    f.genre = genreOfTexts(genres, true);
    return f;
}

TagFields fieldsOfId3v1(const TagLib::ID3v1::Tag* tag) {
    TagFields f;
    if (tag == nullptr) return f;
    takeCommon(*tag, f);
    // 255 stands for "no genre"; other numbers past the table are unknown ones.
    const unsigned int number = tag->genreNumber();
    // Three outcomes: a number within the table is kept, 255 leaves the genre absent so that a
    // later tag may supply it, and other numbers give genreNone, which ends the search in
    // takeTags.
    if (number < genreCount) {
        f.genre = static_cast<int16_t>(number);
    } else if (number != 255) {
        f.genre = genreNone;
    }
    return f;
}

TagFields fieldsOfApe(const TagLib::APE::Tag* tag) {
    TagFields f;
    if (tag == nullptr) return f;
    takeCommon(*tag, f);
    f.copyright = apeText(*tag, {"COPYRIGHT"});
    f.url = apeText(*tag, {"URL", "WWW"});
    f.encodedBy = apeText(*tag, {"ENCODEDBY", "ENCODED BY", "ENCODED-BY"});
    f.composer = apeText(*tag, {"COMPOSER"});
    f.originalArtist = apeText(*tag, {"ORIGINAL ARTIST", "ORIGINALARTIST"});
    auto genre = tag->itemListMap().find("GENRE");
    // Numbers are not accepted here: "17" is looked up as a name, not taken as entry 17.
    if (genre != tag->itemListMap().end()) f.genre = genreOfTexts(genre->second.values(), false);
    return f;
}

TagFields fieldsOfXiph(const TagLib::Ogg::XiphComment* tag) {
    TagFields f;
    if (tag == nullptr) return f;
    takeCommon(*tag, f);
    f.copyright = xiphText(*tag, {"COPYRIGHT"});
    f.url = xiphText(*tag, {"URL"});
    f.encodedBy = xiphText(*tag, {"ENCODED-BY", "ENCODEDBY", "ENCODER"});
    f.composer = xiphText(*tag, {"COMPOSER"});
    f.originalArtist = xiphText(*tag, {"ORIGINALARTIST"});
    auto genre = tag->fieldListMap().find("GENRE");
    if (genre != tag->fieldListMap().end()) f.genre = genreOfTexts(genre->second, false);
    return f;
}

TagFields fieldsOfMp4(const TagLib::MP4::Tag* tag) {
    TagFields f;
    if (tag == nullptr) return f;
    takeCommon(*tag, f);
    f.copyright = mp4Text(*tag, {"cprt"});
    f.url = mp4Text(*tag, {"----:com.apple.iTunes:URL", "----:com.apple.iTunes:WWW"});
    // The octal escape ends after three digits. A hexadecimal one would take the following "e" of
    // "enc" as a further digit.
    f.encodedBy = mp4Text(*tag, {"\251enc", "\251too"});
    f.composer = mp4Text(*tag, {"\251wrt"});
    f.originalArtist = mp4Text(*tag, {"----:com.apple.iTunes:ORIGINALARTIST", "----:com.apple.iTunes:ORIGINAL ARTIST"});
    // A numeric "gnre" atom is read by TagLib as the genre text of its number.
    if (tag->contains("\251gen")) f.genre = genreOfTexts(tag->item("\251gen").toStringList(), false);
    return f;
}

TagFields fieldsOfAsf(const TagLib::ASF::Tag* tag) {
    TagFields f;
    if (tag == nullptr) return f;
    takeCommon(*tag, f);
    // Only a fallback: a comment that takeCommon found is kept.
    if (f.comments.empty()) f.comments = asfText(*tag, {"Description", "WM/Comments"});
    f.copyright = boundedText(tag->copyright());
    f.url = asfText(*tag, {"WM/AuthorURL", "WM/UserWebURL", "WM/PromotionURL"});
    f.encodedBy = asfText(*tag, {"WM/EncodedBy"});
    f.composer = asfText(*tag, {"WM/Composer"});
    f.originalArtist = asfText(*tag, {"WM/OriginalArtist"});
    if (tag->contains("WM/Genre")) {
        TagLib::StringList genres;
        for (const TagLib::ASF::Attribute& value : tag->attribute("WM/Genre")) genres.append(value.toString());
        f.genre = genreOfTexts(genres, false);
    }
    return f;
}

// RIFF INFO has no lookup for url and originalArtist, so both stay empty and can only come from
// another tag.
TagFields fieldsOfInfo(const TagLib::RIFF::Info::Tag* tag) {
    TagFields f;
    if (tag == nullptr) return f;
    takeCommon(*tag, f);
    f.copyright = infoText(*tag, {"ICOP"});
    f.encodedBy = infoText(*tag, {"ITCH"});
    f.composer = infoText(*tag, {"IMUS"});
    if (!tag->genre().isEmpty()) f.genre = genreOfText(tag->genre());
    return f;
}

void takeTags(std::initializer_list<TagFields> tags, MediaFileInfo& info) {
    // An empty text counts as absent, so the search moves on to the next tag. The result is a
    // copy, since the elements of an initializer_list are const.
    auto text = [&](std::u16string TagFields::*field) {
        for (const TagFields& t : tags) {
            if (!(t.*field).empty()) return t.*field;
        }
        return std::u16string();
    };
    auto number = [&](unsigned int TagFields::*field) {
        for (const TagFields& t : tags) {
            if (t.*field != 0) return t.*field;
        }
        return 0u;
    };
    info.title = text(&TagFields::title);
    info.artist = text(&TagFields::artist);
    info.album = text(&TagFields::album);
    info.comments = text(&TagFields::comments);
    info.copyright = text(&TagFields::copyright);
    info.url = text(&TagFields::url);
    info.encodedBy = text(&TagFields::encodedBy);
    info.composer = text(&TagFields::composer);
    info.originalArtist = text(&TagFields::originalArtist);
    // The cap is applied while the value is still unsigned, so the cast cannot wrap: 4294967295
    // becomes 2147483647, and a track of 70000 becomes 32767.
    info.year = static_cast<int32_t>(std::min<unsigned int>(number(&TagFields::year), INT32_MAX));
    info.trackNumber = static_cast<int16_t>(std::min<unsigned int>(number(&TagFields::track), INT16_MAX));
    info.genreNumber = genreNone;
    for (const TagFields& t : tags) {
        // Tests for presence, not for zero, because 0 is a valid table entry. With an absent genre
        // and then 17 the result is 17; with genreNone and then 17 it stays genreNone.
        if (t.genre) {
            info.genreNumber = *t.genre;
            break;
        }
    }
}
