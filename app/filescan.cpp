#include "app/filescan.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "app/editing.h"
#include "app/programtables.h"
#include "app/readahead.h"
#include "app/treelisting.h"
#include "library/folderlist.h"
#include "mediatag/loader.h"
#include "platform/text.h"

const char* scanChangeText(ScanChange::Kind kind) {
    switch (kind) {
    case ScanChange::added: return "new";
    case ScanChange::changed: return "changed";
    case ScanChange::moved: return "moved";
    case ScanChange::removed: return "removed";
    }
    return "changed";
}

namespace {

// The component's refusal code as the reason a file was left out.
LeftOut::Reason reasonOf(int32_t refusal) {
    switch (refusal) {
    case IMediaTagReader::refusalUnreadable: return LeftOut::unreadable;
    case IMediaTagReader::refusalDamaged: return LeftOut::damaged;
    default: return LeftOut::notAudio;
    }
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

bool isUnder(const std::string& folder, const std::string& root, bool recursive) {
    if (folder == root) return true;
    if (!recursive) return false;
    if (root == "/") return !folder.empty() && folder[0] == '/';
    return folder.size() > root.size() && folder.compare(0, root.size(), root) == 0 && folder[root.size()] == '/';
}

// One file the scan met, and what is known of it.
struct Met {
    std::string path;
    std::optional<FileStamp> stamp;  // none: it could not be stat'ed (it is read, and says why it cannot be)
    int32_t track = 0;               // the track of that name, 0 for none
    uint32_t stateRow = 0;           // the track's state, 0 for none
    // A gone track found again by inode and size: renamed, and read again
    // only when its modification time changed as well.
    int32_t movedTrack = 0;
};

// A track's stored state that still names the track's file.
struct KnownState {
    uint32_t row = 0;  // 0: none
    FileStamp stamp;
};

// A track, its file as the track names it, and what the scan knows of it.
struct KnownTrack {
    int32_t id;
    std::string path;  // folder + "/" + file
    size_t slash;
    KnownState state;
    bool seen = false;  // the walk met its file
    std::string_view folder() const { return std::string_view(path).substr(0, slash); }
    std::string_view file() const { return std::string_view(path).substr(slash + 1); }
};

struct StampKey {
    int64_t a, b;
    bool operator<(const StampKey& o) const { return a != o.a ? a < o.a : b < o.b; }
};

class Scan {
public:
    Scan(Session& s, const ScanRequest& request, const ImportEvents& events)
        : s_(s), request_(request), events_(events), library_(s.library()) {}

    ScanResult run() {
        startListing();  // the workers list the trees while this thread reads the library
        loadLibrary();
        walk();
        if (request_.removeGone) findGone();
        read();
        if (request_.removeGone) removeGone();
        return std::move(result_);
    }

private:
    void leftOut(LeftOut::Reason reason, const std::string& path, int error = 0) {
        result_.leftOut.push_back({reason, path, error});
        if (events_.leftOut) events_.leftOut(result_.leftOut.back());
    }

    // Every track's file and every valid state, read once: a scan of an
    // unchanged tree then asks the library nothing per file.
    void loadLibrary() {
        s_.engine([&] {
            tracks_.reserve(tblDetail.nRows);
            forEachTrackFile([&](int32_t id, std::string_view folder, std::string_view file) {
                std::string path;
                path.reserve(folder.size() + 1 + file.size());
                path.append(folder).append("/").append(file);
                tracks_.emplace(id, KnownTrack{id, std::move(path), folder.size()});
            });
            byPath_.reserve(tracks_.size());
            for (auto& [id, t] : tracks_) {
                const auto [at, fresh] = byPath_.try_emplace(t.path, &t);
                if (!fresh && id < at->second->id) at->second = &t;  // two tracks of one file: the older one is its track
            }
            forEachFileState([&](const FileStateView& state) {
                const auto t = tracks_.find(state.track);
                const bool valid = t != tracks_.end() && t->second.folder() == state.folder &&
                                   t->second.file() == state.file && t->second.state.row == 0;
                if (valid) {
                    t->second.state = KnownState{state.row, state.stamp};
                } else {
                    staleRows_.push_back(state.row);
                    if (t == tracks_.end()) orphans_.emplace(state.track, state.row);
                }
            });
        });
    }

    void meet(const std::string& path) {
        // Named twice, or by two walks: once is enough. One walk meets each name once.
        if (request_.targets.size() > 1 && !metPaths_.insert(path).second) return;
        Met m;
        m.path = path;
        m.stamp = listing_ ? listing_->stamp(path) : fileStampOf(path);
        const auto t = byPath_.find(path);
        if (t != byPath_.end()) {
            KnownTrack& track = *t->second;
            m.track = track.id;
            track.seen = true;
            if (track.state.row != 0) {
                m.stateRow = track.state.row;
                if (!request_.force && m.stamp && *m.stamp == track.state.stamp) {
                    result_.unchanged++;
                    return;
                }
            }
        }
        toRead_.push_back(std::move(m));
    }

    void startListing() {
        std::vector<std::string> roots;
        for (const ScanTarget& t : request_.targets) {
            if (t.folder) roots.push_back(t.path);
        }
        if (request_.jobs > 1 && !roots.empty()) {
            listing_ = std::make_unique<TreeListing>(roots, request_.recursive, request_.extensions, request_.jobs);
        }
    }

    void walk() {
        FolderImportOptions options;
        options.extensions = request_.extensions;
        options.observer = [&](const FolderImportEvent& e) {
            switch (e.kind) {
            case FolderImportEvent::nameTooLong:
            case FolderImportEvent::folderNameTooLong: leftOut(LeftOut::nameTooLong, e.name); break;
            case FolderImportEvent::folderUnreadable:
                unreadable_.insert(e.name);
                leftOut(LeftOut::folderUnreadable, e.name, e.error);
                break;
            case FolderImportEvent::imported:
            case FolderImportEvent::refused: break;  // the walk only lists
            }
        };
        if (listing_) options.list = [&](const std::string& folder, int* error) { return listing_->list(folder, error); };
        for (const ScanTarget& t : request_.targets) {
            if (t.folder) {
                walkFolderCandidates(t.path, request_.recursive, options, [&](const std::string& c) { meet(c); });
            } else {
                meet(t.path);
            }
        }
    }

    // Tracks under the walked folders the walk did not meet: still there
    // (under a name the walk does not take), gone, or behind a folder that
    // cannot be read. Gone ones may turn up under a new name.
    void findGone() {
        std::vector<std::string> roots;
        for (const ScanTarget& t : request_.targets) {
            if (t.folder && !unreadable_.count(t.path)) roots.push_back(t.path);
        }
        std::vector<int32_t> unseen;
        for (const auto& [id, t] : tracks_) {
            if (!t.seen) unseen.push_back(id);
        }
        std::sort(unseen.begin(), unseen.end());  // Id order: the same scan every run
        for (int32_t id : unseen) {
            const std::string& path = tracks_.at(id).path;
            const std::string folder(tracks_.at(id).folder());
            bool walked = false;
            for (const std::string& root : roots) walked = walked || isUnder(folder, root, request_.recursive);
            if (!walked) continue;
            int error = 0;
            if ((listing_ ? listing_->stamp(path, &error) : fileStampOf(path, &error)) ||
                (error != ENOENT && error != ENOTDIR)) {
                // There, or not to be told from gone (a folder on the way cannot be searched).
                if (error == 0 && byPath_.at(path)->id == id) meet(path);
                continue;
            }
            gone_.push_back(id);
            if (tracks_.at(id).state.row == 0) continue;
            const FileStamp& st = tracks_.at(id).state.stamp;
            byInode_.emplace(StampKey{st.inode, st.size}, id);
            byTime_.emplace(StampKey{st.size, st.modifiedNs}, id);
        }
        // Renamed or moved within the file system: same inode, same size.
        for (Met& m : toRead_) {
            if (m.track != 0 || !m.stamp) continue;
            const auto g = byInode_.find(StampKey{m.stamp->inode, m.stamp->size});
            if (g == byInode_.end() || found_.count(g->second)) continue;
            m.movedTrack = g->second;
            found_.insert(g->second);
            const KnownState& state = tracks_.at(g->second).state;
            if (state.stamp.modifiedNs != m.stamp->modifiedNs) {
                m.track = g->second;
                m.stateRow = state.row;
            }
        }
    }

    // A gone track that the new file m, read as snapshot, is a copy of: same
    // size and modification time (kept by a move to another file system) and
    // the same audio.
    int32_t copiedTrack(const Met& m, const MediaSnapshot& snapshot) {
        if (!request_.removeGone || m.track != 0 || !m.stamp) return 0;
        const auto g = byTime_.find(StampKey{m.stamp->size, m.stamp->modifiedNs});
        if (g == byTime_.end() || found_.count(g->second)) return 0;
        dbRecordCursor<DetailRecord> c(&tblDetail);
        c.at(oid(g->second));
        const DetailRecord* t = c.current();
        if (t == nullptr || t->AudioType != snapshot.GetAudioType() || t->Duration != snapshot.GetDuration() ||
            t->Samples != snapshot.GetSamples() || t->Frequency != snapshot.GetFrequency() ||
            t->Channels != snapshot.GetChannels() || t->Bitrate != snapshot.GetBitrate() ||
            t->Size != snapshot.GetSize()) {
            return 0;
        }
        found_.insert(g->second);
        return g->second;
    }

    // Gives track the file at m's name, unread: its values are the file's already.
    void rename(int32_t track, const Met& m) {
        const auto [folder, file] = splitPath(m.path);
        const std::string& before = tracks_.at(track).path;
        s_.standOnTrack(track);
        Detail& d = s_.tracks();
        d.put_FolderName(utf8ToUtf16(folder));
        d.put_FileName(utf8ToUtf16(file));
        d.Update();
        s_.check();
        storeFileState(tracks_.at(track).state.row, track, folder, file, *m.stamp);
        result_.wrote = true;
        result_.moved++;
        result_.changes.push_back({ScanChange::moved, track, m.path, before});
    }

    void store(const Met& m, MediaSnapshot& snapshot) {
        const auto [folder, file] = splitPath(m.path);
        if (m.track == 0) {
            if (const int32_t copied = copiedTrack(m, snapshot)) {
                rename(copied, m);
                return;
            }
        }
        bool changed = false;
        const int32_t id =
            library_.importTrack(utf8ToUtf16(m.path), &snapshot, m.track, &changed, &cache_).value_or(0);
        s_.check();
        if (id == 0) {
            leftOut(reasonOf(snapshot.GetRefusal()), m.path);
            return;
        }
        if (m.stamp) {
            if (m.track != 0 && m.stateRow == 0) removeFileStatesOf(m.track);  // stale rows of a track read in full
            // A new track may have the oid of a track a host deleted, whose row
            // would describe the track a second time.
            for (auto [row, end] = orphans_.equal_range(id); row != end; ++row) {
                removeFileState(row->second);
                removedRows_.insert(row->second);
            }
            storeFileState(m.stateRow, id, folder, file, *m.stamp);
        }
        result_.wrote = true;
        if (m.movedTrack != 0) {
            result_.moved++;
            result_.changes.push_back({ScanChange::moved, id, m.path, tracks_.at(m.movedTrack).path});
        } else if (m.track == 0) {
            result_.added++;
            result_.changes.push_back({ScanChange::added, id, m.path, {}});
        } else if (changed) {
            result_.changed++;
            result_.changes.push_back({ScanChange::changed, id, m.path, {}});
        } else {
            result_.unchanged++;
        }
    }

    void read() {
        std::vector<const Met*> reads;
        for (const Met& m : toRead_) {
            if (m.movedTrack != 0 && m.track == 0) {
                s_.engine([&] { rename(m.movedTrack, m); });
            } else {
                reads.push_back(&m);
            }
        }
        if (events_.started) events_.started(static_cast<long>(reads.size()));
        if (reads.empty()) return;
        std::vector<std::string> names;
        for (const Met* m : reads) names.push_back(m->path);
        // One job reads on this thread, as the library's own folder import does.
        std::unique_ptr<IMediaTagReader> own;
        MediaSnapshot ownSnapshot;
        std::unique_ptr<ReadAhead> ahead;
        if (request_.jobs > 1) {
            ahead = std::make_unique<ReadAhead>(names, request_.jobs, static_cast<size_t>(request_.jobs) * 32);
        } else {
            own = makeLoadedMediaTagReader();
            own->Configure(1);
        }
        for (size_t i = 0; i < reads.size(); i++) {
            if (!ahead) ownSnapshot.read(*own, utf8ToUtf16(names[i]));
            MediaSnapshot& snapshot = ahead ? ahead->take(i) : ownSnapshot;
            s_.engine([&] { store(*reads[i], snapshot); });
            if (events_.done) events_.done();
        }
    }

    void removeGone() {
        for (int32_t id : gone_) {
            if (found_.count(id)) continue;
            deleteTrack(s_, id);
            result_.wrote = true;
            result_.removed++;
            result_.changes.push_back({ScanChange::removed, id, tracks_.at(id).path, {}});
        }
        s_.engine([&] {
            for (uint32_t row : staleRows_) {
                if (!removedRows_.count(row)) removeFileState(row);
            }
            result_.wrote = result_.wrote || !staleRows_.empty();
        });
    }

    Session& s_;
    const ScanRequest& request_;
    const ImportEvents& events_;
    AudioLibrary2& library_;
    // The scan's transaction is the cache's: nothing else writes the library
    // meanwhile, and the scan fails at the first engine error. A rename moves a
    // track from a gone file's name to a met one, and each name is met once,
    // so no import of the scan asks the cache about either name afterwards;
    // gone tracks are removed after the last import.
    LibraryImportCache cache_;
    ScanResult result_;
    std::unordered_map<int32_t, KnownTrack> tracks_;                // every track, by id
    std::unordered_map<std::string_view, KnownTrack*> byPath_;      // into tracks_, by their paths
    std::vector<uint32_t> staleRows_;                        // states of no track, or not of its file
    std::unordered_multimap<int32_t, uint32_t> orphans_;     // track -> row, for tracks that are gone
    std::unordered_set<uint32_t> removedRows_;               // stale rows removed already
    std::unique_ptr<TreeListing> listing_;  // the walked trees listed on jobs threads, when there are more than one
    std::unordered_set<std::string> metPaths_;
    std::unordered_set<std::string> unreadable_;  // folders the walk could not list
    std::vector<Met> toRead_;
    std::vector<int32_t> gone_;  // tracks whose files are not there, in Id order
    std::map<StampKey, int32_t> byInode_, byTime_;
    std::unordered_set<int32_t> found_;  // gone tracks found again under a new name
};

}  // namespace

std::vector<ScanTarget> scanTargets(const std::vector<std::string>& paths) {
    std::vector<ScanTarget> targets;
    for (const std::string& p : paths) {
        std::error_code ec;
        const auto status = std::filesystem::status(p, ec);
        if (ec || !std::filesystem::exists(status)) throwFailed("no such file or folder: " + p);
        targets.push_back({normalPath(p), std::filesystem::is_directory(status)});
    }
    return targets;
}

ScanResult scanFiles(Session& s, const ScanRequest& request, const ImportEvents& events) {
    return Scan(s, request, events).run();
}

void finishScan(Session& s, const ScanResult& result) {
    if (!result.wrote && !s.repairedAtOpen()) {
        s.rollback();
        return;
    }
    try {
        s.commit();
    } catch (...) {
        s.rollback();
        throw;
    }
}
