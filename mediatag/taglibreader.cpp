/*
 * Carries out the reader's two file operations by calling readMediaFile and keeping its outcome.
 * IsSupportedFile stores that outcome, refusals included, in probe_ along with the file's stat
 * data; LoadFile takes it from there or reads afresh, and fills info_. Both set refusal_, so it
 * tells of whichever ran last.
 */
#include "mediatag/taglibreader.h"

#include "platform/text.h"

namespace {

// The change time catches a rewrite that kept the size and had its modification time put back.
bool sameFile(const struct stat& a, dev_t device, ino_t inode, off_t size, const timespec& modified,
              const timespec& changed) {
    return a.st_dev == device && a.st_ino == inode && a.st_size == size && a.st_mtim.tv_sec == modified.tv_sec &&
           a.st_mtim.tv_nsec == modified.tv_nsec && a.st_ctim.tv_sec == changed.tv_sec &&
           a.st_ctim.tv_nsec == changed.tv_nsec;
}

}  // namespace

bool TagLibReader::IsSupportedFile(const std::u16string& fileName) {
    probe_.reset();
    refusal_ = refusalUnreadable;
    try {
        Probe probe;
        probe.path = utf16ToUtf8(fileName);
        struct stat status {};
        MediaRefusal why = MediaRefusal::unreadable;
        probe.info = readMediaFile(probe.path, &why, &status);
        probe.refusal = probe.info ? refusalNone : static_cast<int32_t>(why);
        refusal_ = probe.refusal;
        // A zero inode is taken to mean that status was not filled in. There would be nothing to
        // compare later, so only refusal_ keeps this outcome.
        if (status.st_ino == 0 && !probe.info) return false;
        probe.device = status.st_dev;
        probe.inode = status.st_ino;
        probe.size = status.st_size;
        probe.modified = status.st_mtim;
        probe.changed = status.st_ctim;
        bool supported = probe.info.has_value();
        probe_ = std::move(probe);
        return supported;
    } catch (...) {
        probe_.reset();
        return false;
    }
}

void TagLibReader::LoadFile(const std::u16string& fileName) {
    info_ = MediaFileInfo();
    refusal_ = refusalUnreadable;
    try {
        std::string path = utf16ToUtf8(fileName);
        std::optional<Probe> probe = std::move(probe_);
        // A moved-from optional still holds a value, so this reset is what limits a probe to one
        // LoadFile, whether it matches or not.
        probe_.reset();
        struct stat status {};
        if (probe && probe->path == path && ::stat(path.c_str(), &status) == 0 &&
            sameFile(status, probe->device, probe->inode, probe->size, probe->modified, probe->changed)) {
            // For a refused file info_ stays cleared and only the stored reason is passed on.
            if (probe->info) info_ = std::move(*probe->info);
            refusal_ = probe->refusal;
            return;
        }
        MediaRefusal why = MediaRefusal::unreadable;
        if (std::optional<MediaFileInfo> info = readMediaFile(path, &why)) {
            info_ = std::move(*info);
            refusal_ = refusalNone;
        } else {
            refusal_ = static_cast<int32_t>(why);
        }
    } catch (...) {
        info_ = MediaFileInfo();
    }
}

std::unique_ptr<IMediaTagReader> makeTagLibReader() { return std::make_unique<TagLibReader>(); }
