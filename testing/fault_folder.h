// A folder of memory disks that loses power like one: the names of its files
// are journaled on the power clock of their disks (testing/fault_file.h).
//
// A new name, a rename or a removal is durable only once the folder has been
// flushed after it; until then a power cut keeps any leading run of the
// folder's changes since its last flush (a file system journals them in
// order): none, the first, the first two, ... all. The content of each named
// disk is cut by the disk's own power-loss model at the same stamp.
//
// A file created under a name that exists gets a new disk: until the folder is
// flushed, a cut may still show the old file under that name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/backup.h"
#include "testing/fault_file.h"

namespace testing_support {

class dbMemoryFolder : public dbCopyFolder {
public:
    explicit dbMemoryFolder(dbPowerClock clock) : clock_(std::move(clock)) {}

    // Puts disk under name as though it had always been there; its own journal
    // (started by the caller) says what of its content is durable.
    void place(const std::string& name, std::shared_ptr<dbMemoryDisk> disk);
    // The disk under name now, or null.
    std::shared_ptr<dbMemoryDisk> disk(const std::string& name) const;

    std::unique_ptr<dbFile> create(const std::string& name, uint32_t& code) override;
    uint32_t rename(const std::string& from, const std::string& to) override;
    uint32_t remove(const std::string& name) override;
    uint32_t flushFolderOf(const std::string& name) override;

    // Changes of names made since the last folder flush, as of stamp t.
    size_t pendingAt(uint32_t t) const;
    // Each name and its bytes after a power cut right after stamp t, of which
    // the first kept changes pending at t survive (kept <= pendingAt(t)).
    std::map<std::string, std::vector<uint8_t>> imageAfterPowerCut(uint32_t t, size_t kept, const dbPowerCut& cut) const;

private:
    using Names = std::map<std::string, std::shared_ptr<dbMemoryDisk>>;
    struct Change {
        uint32_t stamp;
        enum Kind { bind, move, unbind, flush } kind;
        std::string name, to;
        std::shared_ptr<dbMemoryDisk> disk;
    };
    static void apply(Names& names, const Change& c);
    // The durable names at t and the changes pending then.
    void stateAt(uint32_t t, Names& durable, std::vector<const Change*>& pending) const;

    dbPowerClock clock_;
    Names base_;  // as placed, before any journaled change
    Names now_;
    std::vector<Change> changes_;
};

}  // namespace testing_support
