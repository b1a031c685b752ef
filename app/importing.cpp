#include "app/importing.h"

#include <filesystem>

#include "library/folderlist.h"
#include "platform/text.h"

long countImportCandidates(const std::string& folder, bool recursive) {
    static const char* const extensions[] = {".wav", ".mp3", ".mp2", ".ogg", ".wma"};
    long n = 0;
    const std::vector<FolderEntry> entries = listFolder(folder);
    for (const FolderEntry& e : entries) {
        for (const char* ext : extensions) n += hasExtension(e.name, ext);
    }
    if (recursive) {
        for (const FolderEntry& e : entries) {
            if (e.isDirectory) n += countImportCandidates(folder + "/" + e.name, true);
        }
    }
    return n;
}

std::string normalPath(const std::string& path) {
    std::string p = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

ImportSummary importPaths(Session& s, const std::vector<std::string>& paths, bool recursive,
                          const ImportEvents& events) {
    struct Target {
        std::string path;
        bool folder;
    };
    std::vector<Target> targets;
    for (const std::string& p : paths) {
        std::error_code ec;
        const auto status = std::filesystem::status(p, ec);
        if (ec || !std::filesystem::exists(status)) throwFailed("no such file or folder: " + p);
        targets.push_back({normalPath(p), std::filesystem::is_directory(status)});
    }
    AudioLibrary2& l = s.library();
    ImportSummary summary;
    s.change([&] {
        long candidates = 0;
        for (const Target& t : targets) candidates += t.folder ? countImportCandidates(t.path, recursive) : 1;
        if (events.started) events.started(candidates);
        const uint32_t cookie = l.Advise([&events] {
            if (events.imported) events.imported();
        });
        try {
            for (const Target& t : targets) {
                if (t.folder) {
                    summary.imported += l.InsertFromFolder(utf8ToUtf16(t.path), recursive).value_or(0);
                } else if (l.InsertFromFile(utf8ToUtf16(t.path)).value_or(false)) {
                    summary.imported++;
                } else {
                    summary.notImported.push_back(t.path);
                    if (events.notImported) events.notImported(t.path);
                }
                s.check();
            }
        } catch (...) {
            l.Unadvise(cookie);
            throw;
        }
        l.Unadvise(cookie);
    });
    summary.tracks = s.countAll(*l.get_Detail());
    summary.albums = s.countAll(*l.get_Album());
    summary.artists = s.countAll(*l.get_Artist());
    summary.genres = s.countAll(*l.get_Genre());
    return summary;
}
