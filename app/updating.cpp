#include "app/updating.h"

#include <filesystem>
#include <set>

#include "app/programtables.h"

std::vector<std::string> trackFolders(Session& s) {
    s.library();
    std::set<std::string> folders;
    s.engine([&] {
        forEachTrackFile([&](int32_t, std::string_view folder, std::string_view) {
            if (!folder.empty() && folder[0] == '/') folders.insert(normalPath(std::string(folder)));
        });
    });
    std::vector<std::string> outermost;
    for (const std::string& f : folders) {
        // In byte order a folder's sub-folders follow it ('/' sorts before
        // every other character a name holds but NUL).
        const std::string& last = outermost.empty() ? std::string() : outermost.back();
        const bool below = !outermost.empty() &&
                           (last == "/" || (f.size() > last.size() && f.compare(0, last.size(), last) == 0 &&
                                            f[last.size()] == '/'));
        if (!below) outermost.push_back(f);
    }
    return outermost;
}

UpdateSummary updateLibrary(Session& s, const std::vector<std::string>& paths, const UpdateOptions& options,
                            const ImportEvents& events) {
    ScanRequest request;
    for (const std::string& p : paths) {
        std::error_code ec;
        const auto status = std::filesystem::status(p, ec);
        if (ec || !std::filesystem::exists(status)) throwFailed("no such file or folder: " + p);
        request.targets.push_back({normalPath(p), std::filesystem::is_directory(status)});
    }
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
