/*
 * Runs an import as a scan: the options become a scan request, scanFiles reads the files within
 * the session's transaction, and finishScan ends it. The library is counted for the summary only
 * after that. Two helpers stand beside it, one giving a path the form it is stored under and one
 * turning a reason into text.
 */
#include "app/importing.h"

#include <filesystem>

#include "app/filescan.h"

const char* leftOutReasonText(LeftOut::Reason reason) {
    switch (reason) {
    case LeftOut::notAudio: return "not audio";
    case LeftOut::damaged: return "damaged";
    case LeftOut::unreadable: return "unreadable";
    case LeftOut::nameTooLong: return "name too long";
    case LeftOut::folderUnreadable: return "folder unreadable";
    }
    return "left out";
}

std::string normalPath(const std::string& path) {
    // Links are not resolved: from /home/u, "m/../a/" becomes /home/u/a. The loop below stops at
    // one character so that the root stays "/".
    std::string p = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

ImportSummary importPaths(Session& s, const std::vector<std::string>& paths, const ImportOptions& options,
                          const ImportEvents& events) {
    ScanRequest request;
    request.targets = scanTargets(paths);
    request.recursive = options.recursive;
    request.extensions = options.extensions;
    request.jobs = options.jobs;
    request.force = options.force;
    ScanResult scan;
    try {
        scan = scanFiles(s, request, events);
    } catch (...) {
        // finishScan rolls back by itself when its commit throws, so only the scan needs this.
        s.rollback();
        throw;
    }
    finishScan(s, scan);
    AudioLibrary2& l = s.library();
    ImportSummary summary;
    summary.imported = scan.added + scan.changed;
    summary.changed = scan.changed;
    summary.unchanged = scan.unchanged;
    summary.leftOut = std::move(scan.leftOut);
    summary.tracks = s.countAll(*l.get_Detail());
    summary.albums = s.countAll(*l.get_Album());
    summary.artists = s.countAll(*l.get_Artist());
    summary.genres = s.countAll(*l.get_Genre());
    return summary;
}
