/*
 * Turns the paths a caller names, or the folders the tracks already live in, into one scan
 * request, runs it within the session's transaction, then either rolls that back or finishes it.
 * The totals are counted before this choice, so a dry run reports the library as it would have
 * been. An exception during the scan or the count rolls back too and goes on to the caller.
 */
#include "app/updating.h"

#include <set>

#include "app/programtables.h"

std::vector<std::string> trackFolders(Session& s) {
    s.library();
    std::set<std::string> stored, folders;
    s.engine([&] {
        forEachTrackFile([&](int32_t, std::string_view folder, std::string_view) {
            if (!folder.empty() && folder[0] == '/') stored.emplace(folder);
        });
    });
    for (const std::string& f : stored) folders.insert(normalPath(f));
    std::vector<std::string> outermost;
    std::set<std::string> kept;
    for (const std::string& f : folders) {
        // Below a folder kept already (whose walk takes it) when one of its ancestors is.
        bool below = kept.count("/") != 0 && f != "/";
        // Tries the ancestors from the nearest up: /m/a/c asks for /m/a, then /m. They sort before
        // f, so they were judged already. Looking at just the last folder kept would not do, as
        // "/m/a b" sorts between /m/a and /m/a/c.
        for (size_t slash = f.rfind('/'); !below && slash != std::string::npos && slash > 0;
             slash = f.rfind('/', slash - 1)) {
            below = kept.count(f.substr(0, slash)) != 0;
        }
        if (below) continue;
        kept.insert(f);
        outermost.push_back(f);
    }
    return outermost;
}

UpdateSummary updateLibrary(Session& s, const std::vector<std::string>& paths, const UpdateOptions& options,
                            const ImportEvents& events) {
    ScanRequest request;
    request.targets = scanTargets(paths);
    UpdateSummary summary;
    if (paths.empty()) {
        for (const std::string& folder : trackFolders(s)) request.targets.push_back({folder, true});
    }
    for (const ScanTarget& t : request.targets) {
        if (t.folder) summary.folders.push_back(t.path);
    }
    request.recursive = true;
    request.extensions = options.extensions;
    request.jobs = options.jobs;
    request.removeGone = true;
    AudioLibrary2& l = s.library();
    auto counts = [&] {
        summary.tracks = s.countAll(*l.get_Detail());
        summary.albums = s.countAll(*l.get_Album());
        summary.artists = s.countAll(*l.get_Artist());
        summary.genres = s.countAll(*l.get_Genre());
    };
    try {
        summary.scan = scanFiles(s, request, events);
        counts();
    } catch (...) {
        s.rollback();
        throw;
    }
    if (options.dryRun) {
        s.rollback();
    } else {
        finishScan(s, summary.scan);
    }
    return summary;
}
