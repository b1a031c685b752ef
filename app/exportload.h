// Export and load: tracks as JSON lines, one object a line as a track reads
// (app/trackfields.h), and back. Exporting is forEachTrack (app/listing.h)
// with one line per track.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "app/session.h"
#include "app/trackfields.h"

// One track as its export line (no newline).
std::string exportLine(const ojson& track);

// Calls f with the export line of each track the condition selects, in
// selection order. Beside "PlayList" a line carries "PlayListPosition": for
// each of its names, the track's position in that playlist.
void forEachExportLine(Session& s, const std::string& condition, const std::function<void(const std::string&)>& f);

// Adds the tracks of the JSON lines of in (blank lines skipped); "Id" is
// ignored, "PlayList" names are joined (playlists made as needed), the loaded
// tracks in each playlist after those it held, in the order of their
// "PlayListPosition" (lines without one after those with one, in line order). Every line
// is checked before it touches the library; one bad line loads nothing
// (failed: "line N: why; nothing was loaded"). source names in for messages.
// A line with a FileName replaces the tracks of the same FolderName and
// FileName, as an import of the file does (a track loaded earlier from the
// same lines too); with append every line is added as a new track. Returns
// how many tracks were loaded, and in replaced how many tracks they
// replaced; commits once at the end.
long loadTracks(Session& s, std::istream& in, const std::string& source, bool append = false,
                long* replaced = nullptr);
