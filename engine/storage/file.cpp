/*
 * Forwards positioned transfers and handle operations to one operating-system file and passes its
 * result codes back unchanged, translating open attribute bits into options on the way.
 */
#include "engine/storage/file.h"

#include <cstring>
#include <string>

dbFile::dbFile() = default;

dbFile::~dbFile() { (void)file_.close(); }

uint32_t dbFile::write(uint32_t position, const void* buffer, size_t size) {
    return file_.write(position, buffer, size);
}

uint32_t dbFile::read(uint32_t position, void* buffer, size_t size) { return file_.read(position, buffer, size); }

uint32_t dbFile::flush() { return file_.flush(); }

uint32_t dbFile::close() { return file_.close(); }

uint32_t dbFile::setSize(uint32_t size) { return file_.setSize(size); }

// With no file open the call succeeds without asking the system for anything.
uint32_t dbFile::lock(osLockMode mode) { return file_.isOpen() ? file_.lock(mode) : ok; }

void dbFile::removeIfCreated() { (void)file_.removeIfCreated(); }

uint32_t dbFile::open(const char* name, int attributes) {
    osFile::OpenOptions options;
    options.readOnly = (attributes & foReadOnly) != 0;
    // foReadOnly wins over foTruncate: attributes 3 gives a read-only open with truncation off.
    options.truncate = (attributes & foTruncate) != 0 && !options.readOnly;
    options.sequential = (attributes & foSequential) != 0;
    options.noBuffering = (attributes & foNoBuffering) != 0;
    return file_.open(name, options);
}

void dbFile::getErrorText(uint32_t code, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    const std::string text = osErrorText(code);
    // One byte is kept for the NUL: with size 8, a 20-character text is cut to 7.
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}
