/*
 * Keeps two views of a folder: the names as they are now, and the ordered list of name changes
 * from which any past durable state can be rebuilt. Each change takes the next stamp of the shared
 * clock, goes into that list and is applied at once to the current names. A power-cut image starts
 * at the placed names, replays the changes up to the cut, then asks each disk still named for its
 * content at the same stamp.
 */
#include "testing/fault_folder.h"

#include <cerrno>

namespace testing_support {

void dbMemoryFolder::place(const std::string& name, std::shared_ptr<dbMemoryDisk> disk) {
    base_[name] = disk;
    now_[name] = std::move(disk);
}

std::shared_ptr<dbMemoryDisk> dbMemoryFolder::disk(const std::string& name) const {
    auto it = now_.find(name);
    return it == now_.end() ? nullptr : it->second;
}

std::unique_ptr<dbFile> dbMemoryFolder::create(const std::string& name, uint32_t& code) {
    auto disk = std::make_shared<dbMemoryDisk>();
    // The journal starts while the disk is still empty, so every byte written later belongs to a
    // stamped write.
    disk->startJournal(clock_);
    changes_.push_back({++*clock_, Change::bind, name, "", disk});
    apply(now_, changes_.back());
    code = 0;
    return std::make_unique<dbFaultFile>(disk);
}

uint32_t dbMemoryFolder::rename(const std::string& from, const std::string& to) {
    if (!now_.count(from)) return ENOENT;
    changes_.push_back({++*clock_, Change::move, from, to, nullptr});
    apply(now_, changes_.back());
    return 0;
}

uint32_t dbMemoryFolder::remove(const std::string& name) {
    if (!now_.count(name)) return 0;
    changes_.push_back({++*clock_, Change::unbind, name, "", nullptr});
    apply(now_, changes_.back());
    return 0;
}

uint32_t dbMemoryFolder::flushFolderOf(const std::string&) {
    changes_.push_back({++*clock_, Change::flush, "", "", nullptr});
    return 0;
}

void dbMemoryFolder::apply(Names& names, const Change& c) {
    switch (c.kind) {
        case Change::bind: names[c.name] = c.disk; break;
        case Change::move: {
            // The disk is taken out before the erase, so a rename onto the same name keeps it.
            auto disk = names[c.name];
            names.erase(c.name);
            names[c.to] = disk;
            break;
        }
        case Change::unbind: names.erase(c.name); break;
        case Change::flush: break;
    }
}

void dbMemoryFolder::stateAt(uint32_t t, Names& durable, std::vector<const Change*>& pending) const {
    durable = base_;
    pending.clear();
    for (const Change& c : changes_) {
        // Changes are appended with rising stamps, so the first later one ends the scan.
        if (c.stamp > t) break;
        if (c.kind != Change::flush) {
            pending.push_back(&c);
            continue;
        }
        // With bind at 1, flush at 2 and move at 3, t = 3 gives the bind as durable and the move
        // as pending.
        for (const Change* p : pending) apply(durable, *p);
        pending.clear();
    }
}

size_t dbMemoryFolder::pendingAt(uint32_t t) const {
    Names durable;
    std::vector<const Change*> pending;
    stateAt(t, durable, pending);
    return pending.size();
}

std::map<std::string, std::vector<uint8_t>> dbMemoryFolder::imageAfterPowerCut(uint32_t t, size_t kept,
                                                                               const dbPowerCut& cut) const {
    Names names;
    std::vector<const Change*> pending;
    stateAt(t, names, pending);
    for (size_t i = 0; i < kept && i < pending.size(); ++i) apply(names, *pending[i]);
    std::map<std::string, std::vector<uint8_t>> image;
    uint32_t k = 0;
    for (const auto& [name, disk] : names) {
        dbPowerCut own = cut;
        // Disks get different seeds in name order: seed 2 gives 15838, then 15839.
        own.seed = cut.seed * 7919 + k++;
        image[name] = disk->imageAfterPowerCut(t, own);
    }
    return image;
}

}  // namespace testing_support
