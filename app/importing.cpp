#include "app/importing.h"

#include <filesystem>

#include "app/readahead.h"
#include "library/folderlist.h"
#include "platform/text.h"

namespace {

// The component's refusal code as the reason a file was left out.
LeftOut::Reason reasonOf(int32_t refusal) {
    switch (refusal) {
    case IMediaTagReader::refusalUnreadable: return LeftOut::unreadable;
    case IMediaTagReader::refusalDamaged: return LeftOut::damaged;
    default: return LeftOut::notAudio;
    }
}

}  // namespace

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
    std::string p = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

namespace {

struct Target {
    std::string path;
    bool folder;
};

// The walk's candidates first (names only; the folder import's walk, whose
// skipped names are told at once), then their media information read on
// worker threads at most a window ahead, inserted here in the walk's order.
template <class Done, class LeftOutFn>
void importReadAhead(Session& s, const std::vector<Target>& targets, const ImportOptions& options,
                     const FolderImportOptions& folderOptions, Done& done, LeftOutFn& leftOut,
                     const ImportEvents& events, ImportSummary& summary) {
    std::vector<std::string> names;
    for (const Target& t : targets) {
        if (t.folder) {
            walkFolderCandidates(t.path, options.recursive, folderOptions,
                                 [&](const std::string& candidate) { names.push_back(candidate); });
        } else {
            names.push_back(t.path);
        }
    }
    if (events.started) events.started(static_cast<long>(names.size()));
    AudioLibrary2& l = s.library();
    ReadAhead ahead(names, options.jobs, static_cast<size_t>(options.jobs) * 8);
    for (size_t i = 0; i < names.size(); i++) {
        MediaSnapshot snapshot = ahead.take(i);
        const bool imported = l.InsertFromFile(utf8ToUtf16(names[i]), snapshot).value_or(false);
        done();
        if (imported) {
            summary.imported++;
        } else {
            leftOut(reasonOf(snapshot.GetRefusal()), names[i]);
        }
        s.check();
    }
}

}  // namespace

ImportSummary importPaths(Session& s, const std::vector<std::string>& paths, const ImportOptions& options,
                          const ImportEvents& events) {
    std::vector<Target> targets;
    for (const std::string& p : paths) {
        std::error_code ec;
        const auto status = std::filesystem::status(p, ec);
        if (ec || !std::filesystem::exists(status)) throwFailed("no such file or folder: " + p);
        targets.push_back({normalPath(p), std::filesystem::is_directory(status)});
    }
    AudioLibrary2& l = s.library();
    ImportSummary summary;
    auto leftOut = [&](LeftOut::Reason reason, const std::string& path, int error = 0) {
        summary.leftOut.push_back({reason, path, error});
        if (events.leftOut) events.leftOut(summary.leftOut.back());
    };
    auto done = [&] {
        if (events.done) events.done();
    };
    FolderImportOptions folderOptions;
    folderOptions.extensions = options.extensions;
    folderOptions.observer = [&](const FolderImportEvent& e) {
        switch (e.kind) {
        case FolderImportEvent::imported: done(); break;
        case FolderImportEvent::refused:
            done();
            leftOut(reasonOf(e.error), e.name);
            break;
        case FolderImportEvent::nameTooLong:
            done();
            leftOut(LeftOut::nameTooLong, e.name);
            break;
        case FolderImportEvent::folderNameTooLong: leftOut(LeftOut::nameTooLong, e.name); break;
        case FolderImportEvent::folderUnreadable: leftOut(LeftOut::folderUnreadable, e.name, e.error); break;
        }
    };
    s.change([&] {
        if (options.jobs > 1) {
            importReadAhead(s, targets, options, folderOptions, done, leftOut, events, summary);
            return;
        }
        long candidates = 0;
        for (const Target& t : targets) {
            candidates += t.folder ? countFolderCandidates(t.path, options.recursive, options.extensions) : 1;
        }
        if (events.started) events.started(candidates);
        for (const Target& t : targets) {
            if (t.folder) {
                summary.imported += l.InsertFromFolder(utf8ToUtf16(t.path), options.recursive, folderOptions).value_or(0);
            } else if (l.InsertFromFile(utf8ToUtf16(t.path)).value_or(false)) {
                summary.imported++;
                done();
            } else {
                done();
                leftOut(reasonOf(l.lastRefusal()), t.path);
            }
            s.check();
        }
    });
    summary.tracks = s.countAll(*l.get_Detail());
    summary.albums = s.countAll(*l.get_Album());
    summary.artists = s.countAll(*l.get_Artist());
    summary.genres = s.countAll(*l.get_Genre());
    return summary;
}
