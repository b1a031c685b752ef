#include "mediatag/mediafile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tfilestream.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include "mediatag/formatreaders.h"

namespace {

struct FormatReader {
    const char* name;
    bool (*probe)(TagLib::IOStream* stream);  // recognises the format by content
    bool (*read)(TagLib::IOStream* stream, MediaFileInfo& info);
};

// In order of trial: the strictest probes first, MPEG last (its frame-sync
// search accepts the most).
const FormatReader readers[] = {
    {"WAV", &TagLib::RIFF::WAV::File::isSupported, &readWav},
    {"AIFF", &TagLib::RIFF::AIFF::File::isSupported, &readAiff},
    {"Ogg Vorbis", &TagLib::Ogg::Vorbis::File::isSupported, &readVorbis},
    {"Ogg Opus", &TagLib::Ogg::Opus::File::isSupported, &readOpus},
    {"Ogg Speex", &TagLib::Ogg::Speex::File::isSupported, &readSpeex},
    {"Ogg FLAC", &TagLib::Ogg::FLAC::File::isSupported, &readOggFlac},
    {"ASF", &TagLib::ASF::File::isSupported, &readAsf},
    {"FLAC", &TagLib::FLAC::File::isSupported, &readFlac},
    {"MP4", &TagLib::MP4::File::isSupported, &readMp4},
    {"WavPack", &TagLib::WavPack::File::isSupported, &readWavPack},
    {"Musepack", &TagLib::MPC::File::isSupported, &readMusepack},
    {"TrueAudio", &TagLib::TrueAudio::File::isSupported, &readTrueAudio},
    {"MPEG", &TagLib::MPEG::File::isSupported, &readMpeg},
};

// Opens path for reading without blocking (a FIFO would otherwise wait for a
// writer) and checks that it is a non-empty regular file. -1 when it is not.
int openRegularFile(const std::string& path, struct stat& status) {
    if (path.empty() || path.find('\0') != std::string::npos) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void tell(MediaRefusal* refusal, MediaRefusal why) {
    if (refusal != nullptr) *refusal = why;
}

}  // namespace

std::optional<MediaFileInfo> readMediaFile(const std::string& path, MediaRefusal* refusal, struct stat* opened) {
    bool recognised = false;
    try {
        struct stat status {};
        const int fd = openRegularFile(path, status);
        if (fd < 0) {
            tell(refusal, MediaRefusal::unreadable);
            return std::nullopt;
        }
        if (opened != nullptr) *opened = status;
        // The stream owns the descriptor from here on when it could take it.
        TagLib::FileStream stream(fd, true);
        if (!stream.isOpen()) {
            ::close(fd);
            tell(refusal, MediaRefusal::unreadable);
            return std::nullopt;
        }
        for (const FormatReader& reader : readers) {
            if (!reader.probe(&stream)) continue;
            recognised = true;
            MediaFileInfo info;
            info.size = clampToInt32(status.st_size);
            if (!reader.read(&stream, info) || info.samples <= 0) break;
            return info;
        }
    } catch (...) {
        // Out of memory inside TagLib on a hostile file: the file is simply not read.
    }
    tell(refusal, recognised ? MediaRefusal::damaged : MediaRefusal::notAudio);
    return std::nullopt;
}
