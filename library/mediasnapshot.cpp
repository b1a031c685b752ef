/*
 * Copies what a reader tells of one file into plain members, so the snapshot's getters can answer
 * later without that reader. The support check decides whether the file is loaded or the snapshot
 * falls back to its defaults.
 */
#include "library/mediasnapshot.h"

MediaSnapshot::MediaSnapshot(IMediaTagReader& r, const std::u16string& fileName) { read(r, fileName); }

void MediaSnapshot::read(IMediaTagReader& r, const std::u16string& fileName) {
    fileName_ = fileName;
    supported_ = r.IsSupportedFile(fileName);
    refusal_ = r.GetRefusal();
    if (!supported_) {
        // What an unsupported file gives: nothing is asked of the reader.
        const std::u16string keep = std::move(fileName_);
        *this = MediaSnapshot();
        fileName_ = keep;
        // The reset above put refusal_ back to refusalNone, so the reason is asked for again.
        refusal_ = r.GetRefusal();
        return;
    }
    r.LoadFile(fileName);
    // Loading can still fail after the support check passed: this reason replaces the earlier one,
    // while supported_ stays true.
    refusal_ = r.GetRefusal();
    frequency_ = r.GetFrequency();
    bitrate_ = r.GetBitrate();
    duration_ = r.GetDuration();
    size_ = r.GetSize();
    samples_ = r.GetSamples();
    channels_ = r.GetChannels();
    bitsPerSample_ = r.GetBitsPerSample();
    formatTag_ = r.GetFormatTag();
    formatString_ = r.GetFormatString();
    audioType_ = r.GetAudioType();
    album_ = r.GetAlbum();
    artist_ = r.GetArtist();
    comments_ = r.GetComments();
    copyright_ = r.GetCopyright();
    genreNumber_ = r.GetGenreNumber();
    title_ = r.GetTitle();
    year_ = r.GetYear();
    url_ = r.GetURL();
    trackNumber_ = r.GetTrackNumber();
    encodedBy_ = r.GetEncodedBy();
    composer_ = r.GetComposer();
    originalArtist_ = r.GetOriginalArtist();
}
