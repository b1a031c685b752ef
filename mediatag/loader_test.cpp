/*
 * Runs two readers side by side over the sample folder, one obtained through the module and one
 * linked into the test, and expects equal answers. The linked reader serves as the reference, so
 * no expected values are listed per sample.
 */
#include "mediatag/loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mediatag/taglibreader.h"
#include "platform/text.h"

namespace {

// The reader behind the module reads every sample as the reader linked in
// does, and a reader used for nothing yet answers as one with no current file.
TEST(LoadedMediaTagReader, ReadsWhatTheLinkedReaderReads) {
    std::unique_ptr<IMediaTagReader> loaded = makeLoadedMediaTagReader();
    std::unique_ptr<IMediaTagReader> linked = makeTagLibReader();
    // No file has been named yet, so these answers come from the wrapper's own defaults, without
    // the module.
    EXPECT_EQ(loaded->GetAudioType(), 0);
    EXPECT_EQ(loaded->GetGenreNumber(), 255);
    EXPECT_EQ(loaded->GetTitle(), u"");
    // Called before the module is loaded, so the loaded reader has to keep the value and replay
    // it, while the linked one gets it at once.
    loaded->Configure(1);
    linked->Configure(1);
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(AL_SAMPLES_DIR)) {
        if (!e.is_regular_file()) continue;
        const std::u16string name = utf8ToUtf16(e.path().string());
        const std::string shown = e.path().string();
        // The first pass through here is what loads the module.
        EXPECT_EQ(loaded->IsSupportedFile(name), linked->IsSupportedFile(name)) << shown;
        loaded->LoadFile(name);
        linked->LoadFile(name);
        EXPECT_EQ(loaded->GetAudioType(), linked->GetAudioType()) << shown;
        EXPECT_EQ(loaded->GetDuration(), linked->GetDuration()) << shown;
        EXPECT_EQ(loaded->GetSamples(), linked->GetSamples()) << shown;
        EXPECT_EQ(loaded->GetFormatString(), linked->GetFormatString()) << shown;
        EXPECT_EQ(loaded->GetTitle(), linked->GetTitle()) << shown;
        EXPECT_EQ(loaded->GetArtist(), linked->GetArtist()) << shown;
        EXPECT_EQ(loaded->GetGenreNumber(), linked->GetGenreNumber()) << shown;
        EXPECT_EQ(loaded->GetTrackNumber(), linked->GetTrackNumber()) << shown;
        files++;
    }
    // Guards against a missing or nearly empty sample set, with which the loop would pass without
    // comparing much; at least six files are needed.
    EXPECT_GT(files, 5);
}

}  // namespace
