// The program's own tables in the library file, beside the library's five
// (which stay exactly as hosts and stored files know them).
//
// tblPlayListEntry holds each playlist's entries in order: (playlist, 1-based
// position, track). The tracks' PlayList arrays stay the truth hosts read and
// write; the entries only add their order. Invariant after every commit of
// the program: for each playlist, the entries name the same tracks as often
// as their arrays name the playlist, at positions 1..n.
//
// tblFileState holds, for each file the program read into a track, where it
// is (folder, name), what the file was when it was last read (size in bytes,
// modification time in ns since the epoch, inode) and the track's id, so a
// later import or update opens only files that changed. Every path of the
// program that reads a file into a track writes its row in the same
// transaction; rm drops it. A row whose track is gone or now names another
// file (a host deleted or re-imported it) is stale, not a fault: it is
// ignored and the next update drops it.
//
// The descriptors live only in the program's targets, never in the automation
// module, so hosts neither see nor create these tables and the schema check
// of a host's open leaves them alone. A read-only open of a file without them
// (older, or made by a host) leaves them unbound: readers then take playlist
// order from the arrays (tracks in Id order). A writable open adds them; the
// program's first writing open after a host changed playlists repairs the
// entries (repairProgramTables), and every commit of the program keeps them in
// step whatever path changed the arrays (a deleted track, a deleted playlist).
//
// Every function works on the open library database (library/module.h) in
// its current transaction and may throw dbException from the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/check.h"
#include "platform/filestamp.h"

// Makes the program's table descriptors join the engine's list, so the next
// open binds (or, writable, adds) them. Called before the program's first
// open (Session's constructor does; a long-running holder calls it before it
// opens); idempotent.
void enableProgramTables();

// Whether the open library file holds the program's tables.
bool programTablesPresent();

// Track ids of each playlist in order (playlist oid -> tracks): the stored
// entries brought in line with the arrays, without writing anything. Entries
// whose track no longer lists the playlist are left out; tracks that list it
// more often than the entries do follow in Id order.
using PlayListOrders = std::map<int32_t, std::vector<int32_t>>;
PlayListOrders playListOrders();
std::vector<int32_t> playListOrder(int32_t playList);

// Stores tracks as the order of playList (nothing when the tables are not
// there). REQUIRES: a writable open, and tracks name the same tracks as often
// as their arrays name playList.
void storePlayListOrder(int32_t playList, const std::vector<int32_t>& tracks);
// The same for each playlist of orders at once.
void storePlayListOrders(const PlayListOrders& orders);

// What a repair changed.
struct ProgramTablesRepair {
    int32_t dropped = 0;   // entries whose track left the playlist
    int32_t appended = 0;  // entries added for tracks that joined it
    bool changed() const { return dropped != 0 || appended != 0; }
};
// Brings the stored entries in line with the arrays (nothing when the tables
// are not there). REQUIRES: a writable open.
ProgramTablesRepair repairProgramTables();

// What a file was when it was read (platform/filestamp.h).
using FileStamp = osFileStamp;
// The stamp of the file at path (following links); none when it cannot be stat'ed (*error: errno).
std::optional<FileStamp> fileStampOf(const std::string& path, int* error = nullptr);

struct StoredFileState {
    uint32_t row = 0;  // the row's oid
    int32_t track = 0;
    std::string folder, file;
    FileStamp stamp;
};
// Every stored row, in no particular order (none when the tables are not there).
std::vector<StoredFileState> fileStates();
// The same through f, without copying: the texts live until f returns.
struct FileStateView {
    uint32_t row;
    int32_t track;
    std::string_view folder, file;
    FileStamp stamp;
};
void forEachFileState(const std::function<void(const FileStateView&)>& f);
// The rows of track.
std::vector<StoredFileState> fileStatesOf(int32_t track);
// Writes the state of track's file: into row when it is not 0, else as a new
// row (nothing when the tables are not there). REQUIRES: a writable open.
void storeFileState(uint32_t row, int32_t track, const std::string& folder, const std::string& file,
                    const FileStamp& stamp);
// Drops track's state (its file left the library, or the track did).
void removeFileStatesOf(int32_t track);
void removeFileState(uint32_t row);

// Every track's id, folder and file name, in the table's order, read from
// the stored records; the texts live until f returns.
void forEachTrackFile(const std::function<void(int32_t id, std::string_view folder, std::string_view file)>& f);

// The faults of the stored tables, for the library check (none when absent).
std::vector<dbCheckProblem> checkProgramTables();
