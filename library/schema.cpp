#include "library/schema.h"

dbFieldDesc* NameRecord::describe() { return dbDescribe<NameRecord>().field("Name", &NameRecord::Name, ixOrdered); }

dbFieldDesc* DetailRecord::describe() {
    using R = DetailRecord;
    return dbDescribe<R>()
        .ref("Album", &R::Album, &tblAlbum, ixOrdered)
        .ref("Artist", &R::Artist, &tblArtist, ixOrdered)
        .ref("Genre", &R::Genre, &tblGenre, ixOrdered)
        .field("AudioType", &R::AudioType, ixOrdered)
        .ref("PlayList", &R::PlayList, &tblPlayList)
        .field("Frequency", &R::Frequency)
        .field("Bitrate", &R::Bitrate)
        .field("Duration", &R::Duration)
        .field("Size", &R::Size)
        .field("Samples", &R::Samples)
        .field("Channels", &R::Channels)
        .field("BitsPerSample", &R::BitsPerSample)
        .field("FormatTag", &R::FormatTag)
        .field("Rating", &R::Rating)
        .field("Protected", &R::Protected)
        .field("PlayCount", &R::PlayCount)
        .field("Year", &R::Year)
        .field("FolderName", &R::FolderName, ixOrdered)
        .field("FileName", &R::FileName, ixOrdered)
        .field("FormatString", &R::FormatString)
        .field("Comments", &R::Comments)
        .field("Copyright", &R::Copyright)
        .field("Title", &R::Title)
        .field("URL", &R::URL)
        .field("Track", &R::Track)
        .field("EncodedBy", &R::EncodedBy)
        .field("Composer", &R::Composer)
        .field("OriginalArtist", &R::OriginalArtist);
}
