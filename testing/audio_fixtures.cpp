/*
 * Turns an AudioRecipe into an audio file by running external encoders. makeAudioFile generates
 * the sine with sox as a temporary WAV beside the target, then has it encoded for the requested
 * kind through an argument list passed to run. run starts the process, waits for it and turns a
 * failure into an exception carrying the captured output. Tags reach the tools through tables of
 * key names, or through tool-specific options for lame and oggenc. Untagged WAV skips the second
 * step and comes straight from sox.
 */
#include "testing/audio_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace testing_support {

namespace {

// %g drops trailing zeros, so 44.1 becomes "44.1" where std::to_string would give "44.100000". It
// keeps six significant digits, enough for sample rates in kHz and short durations.
std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

// The loop variable is unsigned because plain char may be signed, and then no byte would ever
// compare as 0x80 or more.
bool isAscii(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs argv[0] found on PATH with argv, standard input from /dev/null and both
// output streams into logPath, in a UTF-8 locale. Throws when it cannot be
// started or does not exit with status 0.
void run(const std::vector<std::string>& argv, const std::string& logPath) {
    // Only for error messages; the process gets the separate arguments, so spaces or quotes in a
    // tag need no escaping.
    std::string commandLine;
    for (const std::string& arg : argv) commandLine += (commandLine.empty() ? "" : " ") + arg;

    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the call; posix_spawnp wants char*
    // but does not change the text.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; e++) {
        // Inherited locale settings are dropped so that LC_ALL, added below, is present once and
        // decides alone.
        if (strncmp(*e, "LC_", 3) != 0 && strncmp(*e, "LANG=", 5) != 0) envStrings.emplace_back(*e);
    }
    envStrings.emplace_back("LC_ALL=C.UTF-8");
    std::vector<char*> env;
    // Taken only once envStrings is complete, because growing the vector moves the strings and
    // could leave earlier pointers dangling.
    for (std::string& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Duplicating descriptor 1 rather than opening the log twice gives both streams one file
    // offset, so neither overwrites the other. It must follow the open of descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno. A program that cannot be
    // executed may also show up as exit status 127, which the status check below catches.
    if (rc != 0) {
        throw std::runtime_error("cannot run " + commandLine + ": " + strerror(rc) +
                                 " (scripts/setup installs sox, lame, vorbis-tools, flac, opus-tools, musepack-tools and ffmpeg)");
    }
    int status = 0;
    // A signal handler can interrupt the wait; giving up then would leave the child unreaped and
    // its output possibly incomplete.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed for " + commandLine);
    }
    // Read before the unlink, which runs on success and failure alike; afterwards the output lives
    // only in the exception text.
    std::string output = readAll(logPath);
    unlink(logPath.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed: " + commandLine + "\n" + output);
    }
}

// The source signal as a WAV file.
void writeSine(const std::string& path, const AudioRecipe& audio, int bits, const std::string& logPath) {
    // -n stands in place of an input file, since synth makes the signal itself. The options before
    // path describe the output, and -t wav sets the format regardless of the extension.
    run({"sox", "-D", "-n", "-r", std::to_string(audio.sampleRate), "-c", std::to_string(audio.channels), "-b",
         std::to_string(bits), "-t", "wav", path, "synth", number(audio.seconds), "sine", "440"},
        logPath);
}

// ffmpeg -metadata options; keys name the fields of the container's muxer.
struct MetadataKeys {
    // The tables below fill these fields by position, and as they share one type the compiler
    // would not notice a changed order. A null key marks a tag the container cannot hold.
    const char* title;
    const char* artist;
    const char* album;
    const char* year;
    const char* track;
    const char* genre;
    const char* comment;
    const char* copyright;
    const char* url;
    const char* encodedBy;
    const char* composer;
    const char* originalArtist;
};

// Each tag as option and "key=value" (two arguments), or as one argument
// option + "key=value" when joined.
void addTagOptions(std::vector<std::string>& argv, const AudioTags& tags, const MetadataKeys& keys,
                   const std::string& option, bool joined = false) {
    auto add = [&](const char* key, const std::string& value) {
        // This test comes before the one for a null key, so a container lacking a field only
        // rejects recipes that set it.
        if (value.empty()) return;
        if (key == nullptr) throw std::invalid_argument("this container cannot hold that tag field");
        if (joined) {
            // With option "--tag=" and title x this is the single argument --tag=TITLE=x; the
            // other branch gives -metadata and title=x as two.
            argv.push_back(option + key + "=" + value);
        } else {
            argv.push_back(option);
            argv.push_back(std::string(key) + "=" + value);
        }
    };
    add(keys.title, tags.title);
    add(keys.artist, tags.artist);
    add(keys.album, tags.album);
    add(keys.year, tags.year != 0 ? std::to_string(tags.year) : "");
    add(keys.track, tags.track != 0 ? std::to_string(tags.track) : "");
    add(keys.genre, tags.genre);
    add(keys.comment, tags.comment);
    add(keys.copyright, tags.copyright);
    add(keys.url, tags.url);
    add(keys.encodedBy, tags.encodedBy);
    add(keys.composer, tags.composer);
    add(keys.originalArtist, tags.originalArtist);
}

void addMetadata(std::vector<std::string>& argv, const AudioTags& tags, const MetadataKeys& keys) {
    addTagOptions(argv, tags, keys, "-metadata");
}

// Vorbis comment names, as flac and opusenc take them.
constexpr MetadataKeys vorbisKeys = {"TITLE", "ARTIST", "ALBUM", "DATE", "TRACKNUMBER", "GENRE", "COMMENT",
                                     "COPYRIGHT", "URL", "ENCODED-BY", "COMPOSER", "ORIGINALARTIST"};
// APE item names, as mpcenc and ffmpeg's WavPack muxer take them.
constexpr MetadataKeys apeKeys = {"Title", "Artist", "Album", "Year", "Track", "Genre", "Comment",
                                  "Copyright", "URL", "EncodedBy", "Composer", "Original Artist"};

// The start of an ffmpeg command; callers append output options and then the path, as ffmpeg
// applies options to the file named after them. -map_metadata -1 discards metadata of the source,
// so tags come from the recipe alone, and -y replaces an existing file.
std::vector<std::string> ffmpegCommand(const std::string& source) {
    return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-map_metadata", "-1", "-fflags", "+bitexact",
            "-flags:a", "+bitexact"};
}

void writeMp3(const std::string& path, const std::string& source, const AudioRecipe& audio, const std::string& log) {
    // lame takes the rate in kHz: 44100 is passed as 44.1. Naming it keeps lame from choosing a
    // lower output rate at low bit rates.
    std::vector<std::string> argv = {"lame", "--quiet", "--resample", number(audio.sampleRate / 1000.0)};
    if (audio.vbr) {
        argv.insert(argv.end(), {"-V", "4"});
    } else {
        argv.insert(argv.end(), {"--cbr", "-b", std::to_string(audio.bitrate)});
    }
    const AudioTags& t = audio.tags;
    if (!t.empty()) {
        if (audio.id3 == Id3Tags::v1) {
            if (!t.copyright.empty() || !t.url.empty() || !t.encodedBy.empty() || !t.composer.empty() ||
                !t.originalArtist.empty()) {
                throw std::invalid_argument("ID3v1 has no copyright, URL, encoded-by, composer or original artist");
            }
            argv.push_back("--id3v1-only");
        } else {
            // Id3Tags::v24 does not get here, as makeAudioFile sends it to ffmpeg, so the
            // alternative to v2 is both.
            argv.push_back(audio.id3 == Id3Tags::v2 ? "--id3v2-only" : "--add-id3v2");
        }
        // The option changes the text encoding of the tag options after it.
        bool allAscii = true;
        // Year and track are absent because their digits are ASCII anyway. One non-ASCII text is
        // enough to add the option.
        for (const std::string* text : {&t.title, &t.artist, &t.album, &t.comment, &t.genre, &t.copyright, &t.url,
                                        &t.encodedBy, &t.composer, &t.originalArtist}) {
            allAscii = allAscii && isAscii(*text);
        }
        if (!allAscii && audio.id3 != Id3Tags::v1) argv.push_back("--id3v2-utf16");
        auto add = [&](const char* option, const std::string& value) {
            if (value.empty()) return;
            argv.push_back(option);
            argv.push_back(value);
        };
        add("--tt", t.title);
        add("--ta", t.artist);
        add("--tl", t.album);
        add("--ty", t.year != 0 ? std::to_string(t.year) : "");
        add("--tn", t.track != 0 ? std::to_string(t.track) : "");
        add("--tg", t.genre);
        add("--tc", t.comment);
        // --tv takes frame name and value in one argument. The empty case is decided here because
        // "TCOP=" alone is not empty and add would pass it on. The --comment options in writeOgg
        // need the same care.
        add("--tv", t.copyright.empty() ? "" : "TCOP=" + t.copyright);
        add("--tv", t.url.empty() ? "" : "WOAR=" + t.url);
        add("--tv", t.encodedBy.empty() ? "" : "TENC=" + t.encodedBy);
        add("--tv", t.composer.empty() ? "" : "TCOM=" + t.composer);
        add("--tv", t.originalArtist.empty() ? "" : "TOPE=" + t.originalArtist);
    }
    argv.push_back(source);
    argv.push_back(path);
    run(argv, log);
}

void writeOgg(const std::string& path, const std::string& source, const AudioRecipe& audio, const std::string& log) {
    std::vector<std::string> argv = {"oggenc", "--quiet", "--serial", "1", "--output", path};
    if (audio.quality >= 0) {
        argv.insert(argv.end(), {"-q", std::to_string(audio.quality)});
    } else {
        argv.insert(argv.end(), {"--managed", "--bitrate", std::to_string(audio.bitrate)});
    }
    const AudioTags& t = audio.tags;
    auto add = [&](const char* option, const std::string& value) {
        if (value.empty()) return;
        argv.push_back(option);
        argv.push_back(value);
    };
    add("--title", t.title);
    add("--artist", t.artist);
    add("--album", t.album);
    add("--date", t.year != 0 ? std::to_string(t.year) : "");
    add("--tracknum", t.track != 0 ? std::to_string(t.track) : "");
    add("--genre", t.genre);
    add("--comment", t.comment.empty() ? "" : "COMMENT=" + t.comment);
    add("--comment", t.copyright.empty() ? "" : "COPYRIGHT=" + t.copyright);
    add("--comment", t.url.empty() ? "" : "URL=" + t.url);
    add("--comment", t.encodedBy.empty() ? "" : "ENCODED-BY=" + t.encodedBy);
    add("--comment", t.composer.empty() ? "" : "COMPOSER=" + t.composer);
    add("--comment", t.originalArtist.empty() ? "" : "ORIGINALARTIST=" + t.originalArtist);
    argv.push_back(source);
    run(argv, log);
}

void writeFlac(const std::string& path, const std::string& source, const AudioRecipe& audio, bool ogg,
               const std::string& log) {
    std::vector<std::string> argv = {"flac", "--silent", "--force", "--no-padding", "-5"};
    if (ogg) argv.insert(argv.end(), {"--ogg", "--serial-number=1"});
    // flac expects option and field in one argument, hence the joined form; opusenc and mpcenc
    // below take them as two.
    addTagOptions(argv, audio.tags, vorbisKeys, "--tag=", true);
    argv.insert(argv.end(), {"-o", path, source});
    run(argv, log);
}

void writeOpus(const std::string& path, const std::string& source, const AudioRecipe& audio, const std::string& log) {
    std::vector<std::string> argv = {"opusenc", "--quiet", "--serial", "1", "--bitrate", std::to_string(audio.bitrate)};
    addTagOptions(argv, audio.tags, vorbisKeys, "--comment");
    argv.insert(argv.end(), {source, path});
    run(argv, log);
}

void writeMusepack(const std::string& path, const std::string& source, const AudioRecipe& audio,
                   const std::string& log) {
    std::vector<std::string> argv = {"mpcenc", "--silent", "--overwrite", "--standard"};
    addTagOptions(argv, audio.tags, apeKeys, "--tag");
    argv.insert(argv.end(), {source, path});
    run(argv, log);
}

// ffmpeg from the source WAV with codec options, tags under keys, into container.
void writeWithFfmpeg(const std::string& path, const std::string& source, std::vector<std::string> codec,
                     const AudioTags& tags, const MetadataKeys& keys, std::vector<std::string> container,
                     const std::string& log) {
    // Order matters: what is appended between the input and path applies to the output file, and
    // path must close the list.
    std::vector<std::string> argv = ffmpegCommand(source);
    argv.insert(argv.end(), codec.begin(), codec.end());
    addMetadata(argv, tags, keys);
    argv.insert(argv.end(), container.begin(), container.end());
    argv.push_back(path);
    run(argv, log);
}

}  // namespace

// A zero year or track counts as unset, matching what the tag writers skip. makeAudioFile relies
// on this to refuse tags for mp2 and tta and to choose the direct route for wav.
bool AudioTags::empty() const {
    return title.empty() && artist.empty() && album.empty() && genre.empty() && comment.empty() &&
           copyright.empty() && url.empty() && encodedBy.empty() && composer.empty() && originalArtist.empty() &&
           year == 0 && track == 0;
}

// The log and source names derive from path, so calls running at the same time need different
// paths. Tags a kind cannot hold throw std::invalid_argument, for most kinds only after the source
// has been written.
void makeAudioFile(const std::string& path, const AudioRecipe& audio) {
    const std::string log = path + ".log";
    const std::string source = path + ".source.wav";
    // Deletes the source on return and on an exception from a tool. It refers to source, declared
    // earlier and so destroyed later; where no source was written, unlink just fails and is
    // ignored.
    struct RemoveSource {
        const std::string& name;
        ~RemoveSource() { unlink(name.c_str()); }
    } removeSource{source};

    switch (audio.kind) {
    case AudioKind::wav:
        if (audio.tags.empty()) {
            writeSine(path, audio, audio.bitsPerSample, log);
        } else {
            writeSine(source, audio, audio.bitsPerSample, log);
            std::vector<std::string> argv = ffmpegCommand(source);
            argv.insert(argv.end(), {"-c:a", "copy"});
            // The nulls are url, composer and original artist: setting one of them in a wav recipe
            // throws.
            addMetadata(argv, audio.tags,
                        {"title", "artist", "album", "date", "track", "genre", "comment", "copyright", nullptr,
                         "encoded_by", nullptr, nullptr});
            argv.insert(argv.end(), {"-f", "wav", path});
            run(argv, log);
        }
        break;
    case AudioKind::mp3:
        // The source has 16 bits here whatever bitsPerSample says, as for the other lossy kinds.
        writeSine(source, audio, 16, log);
        if (audio.id3 == Id3Tags::v24) {
            std::vector<std::string> argv = ffmpegCommand(source);
            argv.insert(argv.end(), {"-c:a", "libmp3lame", "-b:a", std::to_string(audio.bitrate) + "k"});
            // TOPE is the ID3v2 frame name itself, used as the key for the original artist; url
            // has no key.
            addMetadata(argv, audio.tags,
                        {"title", "artist", "album", "date", "track", "genre", "comment", "copyright", nullptr,
                         "encoded_by", "composer", "TOPE"});
            argv.insert(argv.end(), {"-id3v2_version", "4", "-f", "mp3", path});
            run(argv, log);
        } else {
            writeMp3(path, source, audio, log);
        }
        break;
    case AudioKind::mp2: {
        if (!audio.tags.empty()) throw std::invalid_argument("mp2 files are written without tags");
        writeSine(source, audio, 16, log);
        std::vector<std::string> argv = ffmpegCommand(source);
        argv.insert(argv.end(), {"-c:a", "mp2", "-b:a", std::to_string(audio.bitrate) + "k", "-f", "mp2", path});
        run(argv, log);
        break;
    }
    case AudioKind::ogg:
        writeSine(source, audio, 16, log);
        writeOgg(path, source, audio, log);
        break;
    case AudioKind::wma: {
        writeSine(source, audio, 16, log);
        std::vector<std::string> argv = ffmpegCommand(source);
        argv.insert(argv.end(), {"-c:a", "wmav2", "-b:a", std::to_string(audio.bitrate) + "k"});
        // Year, URL and original artist go by their ASF attribute names. No entry is null, so
        // every tag can be set.
        addMetadata(argv, audio.tags,
                    {"title", "artist", "album", "WM/Year", "track", "genre", "comment", "copyright",
                     "WM/AuthorURL", "encoded_by", "composer", "WM/OriginalArtist"});
        argv.insert(argv.end(), {"-f", "asf", path});
        run(argv, log);
        break;
    }
    case AudioKind::flac:
    case AudioKind::oggflac:
        writeSine(source, audio, audio.bitsPerSample, log);
        writeFlac(path, source, audio, audio.kind == AudioKind::oggflac, log);
        break;
    case AudioKind::opus:
        writeSine(source, audio, 16, log);
        writeOpus(path, source, audio, log);
        break;
    case AudioKind::musepack:
        writeSine(source, audio, 16, log);
        writeMusepack(path, source, audio, log);
        break;
    case AudioKind::aac:
    case AudioKind::alac: {
        // ALAC is lossless, so its source has the requested depth, while AAC gets 16 bits.
        writeSine(source, audio, audio.kind == AudioKind::alac ? audio.bitsPerSample : 16, log);
        // The ALAC sample format follows the depth: 24 or 32 selects s32p, 8 or 16 selects s16p.
        std::vector<std::string> codec =
            audio.kind == AudioKind::aac
                ? std::vector<std::string>{"-c:a", "aac", "-b:a", std::to_string(audio.bitrate) + "k"}
                : std::vector<std::string>{"-c:a", "alac", "-sample_fmt", audio.bitsPerSample > 16 ? "s32p" : "s16p"};
        writeWithFfmpeg(path, source, codec, audio.tags,
                        {"title", "artist", "album", "date", "track", "genre", "comment", "copyright", nullptr,
                         "encoder", "composer", nullptr},
                        {"-f", "ipod"}, log);
        break;
    }
    case AudioKind::aiff:
    case AudioKind::aifc: {
        writeSine(source, audio, audio.bitsPerSample, log);
        // Becomes part of the codec name: 24 gives pcm_s24be for aiff and pcm_s24le for aifc.
        const std::string bits = std::to_string(audio.bitsPerSample);
        // ffmpeg writes AIFF for big-endian PCM and AIFF-C ('sowt') for little-endian.
        const std::string codec = audio.kind == AudioKind::aiff ? "pcm_s" + bits + "be" : "pcm_s" + bits + "le";
        // -write_id3v2 1 is needed because the AIFF muxer leaves the ID3v2 chunk out by default,
        // and with it tags such as TOPE.
        writeWithFfmpeg(path, source, {"-c:a", codec}, audio.tags,
                        {"title", "artist", "album", "date", "track", "genre", "comment", "copyright", nullptr,
                         "encoded_by", "composer", "TOPE"},
                        {"-write_id3v2", "1", "-f", "aiff"}, log);
        break;
    }
    case AudioKind::wavpack:
        writeSine(source, audio, audio.bitsPerSample, log);
        writeWithFfmpeg(path, source, {"-c:a", "wavpack"}, audio.tags,
                        apeKeys, {"-f", "wv"}, log);
        break;
    case AudioKind::speex:
        writeSine(source, audio, 16, log);
        // -serial_offset 1 fixes the Ogg serial number, as --serial 1 does in writeOgg.
        writeWithFfmpeg(path, source, {"-c:a", "libspeex"}, audio.tags,
                        vorbisKeys, {"-f", "ogg", "-serial_offset", "1"}, log);
        break;
    case AudioKind::tta:
        if (!audio.tags.empty()) throw std::invalid_argument("TrueAudio files are written without tags");
        writeSine(source, audio, audio.bitsPerSample, log);
        // The key table is all null, which works because the tags are empty and add returns before
        // it looks at a key.
        writeWithFfmpeg(path, source, {"-c:a", "tta"}, {}, {}, {"-f", "tta"}, log);
        break;
    }
}

}  // namespace testing_support
