/*
 * Runs osFile against real files in a temporary folder. The tests cover transfers around the end
 * of the file, locks between openers in one process and in two, the fallback from direct to cached
 * transfers, and the texts of result codes. Contents are checked through a separate stream where
 * the osFile under test may not be able to open the file.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace {

// Reads through a plain stream that takes no flock. Such locks bind only those who ask for them,
// so this works while an osFile holds the file exclusively.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OsFile, TransfersAndShortReads) {
    testing_support::TempDir dir;
    osFile f;
    ASSERT_EQ(f.open(dir.file("a").c_str(), {}), 0u);
    const char text[] = "0123456789";
    // Writing at 100 in an empty file makes it 110 bytes long, with zeros before the text.
    EXPECT_EQ(f.write(100, text, 10), 0u);
    char buffer[20] = {};
    EXPECT_EQ(f.read(100, buffer, 10), 0u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    // Five bytes, 105 to 109, exist, so the first pread returns 5 and the next returns 0.
    EXPECT_EQ(f.read(105, buffer, 10), osShortTransfer) << "read across the end";
    EXPECT_EQ(f.read(110, buffer, 10), osShortTransfer) << "read at the end";
    EXPECT_EQ(f.flush(), 0u);
    // Cuts the file below position 100, so the text that was readable there is gone.
    EXPECT_EQ(f.setSize(50), 0u);
    EXPECT_EQ(f.read(100, buffer, 1), osShortTransfer);
    EXPECT_EQ(f.close(), 0u);
    EXPECT_EQ(f.close(), 0u) << "closing a closed file";
    EXPECT_EQ(f.read(0, buffer, 1), uint32_t(EBADF));
}

TEST(OsFile, ReadOnlyOpenNeedsAnExistingFile) {
    testing_support::TempDir dir;
    osFile f;
    osFile::OpenOptions ro;
    ro.readOnly = true;
    EXPECT_EQ(f.open(dir.file("missing").c_str(), ro), uint32_t(ENOENT));
}

// A second opener for writing must fail while the file is open for writing, and
// a truncating open must not destroy the file before it knows that.
TEST(OsFile, WritersExcludeEachOther) {
    testing_support::TempDir dir;
    const std::string path = dir.file("db");
    osFile first;
    ASSERT_EQ(first.open(path.c_str(), {}), 0u);
    ASSERT_EQ(first.write(0, "keep", 4), 0u);

    osFile second;
    // A flock belongs to the open file description and not to the process, so two osFile objects
    // conflict even within one process.
    EXPECT_EQ(second.open(path.c_str(), {}), uint32_t(EWOULDBLOCK));
    osFile::OpenOptions truncate;
    truncate.truncate = true;
    EXPECT_EQ(second.open(path.c_str(), truncate), uint32_t(EWOULDBLOCK));
    osFile::OpenOptions ro;
    ro.readOnly = true;
    EXPECT_EQ(second.open(path.c_str(), ro), uint32_t(EWOULDBLOCK));
    // The truncating open was refused at the lock, before it reached ftruncate.
    EXPECT_EQ(slurp(path), "keep");

    first.close();
    // Closing first released its lock, so the same open now succeeds and empties the file.
    EXPECT_EQ(second.open(path.c_str(), truncate), 0u);
    EXPECT_EQ(slurp(path), "");
}

TEST(OsFile, AnotherProcessCannotOpenAFileOpenForWriting) {
    testing_support::TempDir dir;
    const std::string path = dir.file("db");
    osFile owner;
    ASSERT_EQ(owner.open(path.c_str(), {}), 0u);
    ASSERT_EQ(owner.write(0, "data", 4), 0u);
    // The child inherits the owner's descriptor, but its own open makes a new file description and
    // so meets the lock as a stranger would.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        osFile other;
        osFile::OpenOptions truncate;
        truncate.truncate = true;
        // _exit leaves without running destructors or the rest of the test program in the child.
        // The exit status carries the verdict to the parent.
        _exit(other.open(path.c_str(), truncate) == uint32_t(EWOULDBLOCK) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(slurp(path), "data");
}

TEST(OsFile, ReadersShareAndDirectTransfersFallBack) {
    testing_support::TempDir dir;
    const std::string path = dir.file("db");
    {
        // The inner block ends this writer's life and with it the exclusive lock, which would
        // otherwise refuse the two readers below.
        osFile w;
        osFile::OpenOptions direct;
        direct.noBuffering = true;
        ASSERT_EQ(w.open(path.c_str(), direct), 0u);
        // An unaligned transfer works whether or not direct transfers were granted.
        EXPECT_EQ(w.write(3, "abc", 3), 0u);
        char b[3];
        EXPECT_EQ(w.read(3, b, 3), 0u);
        EXPECT_EQ(std::string(b, 3), "abc");
    }
    {
        // A file whose size is no multiple of the device block: the direct read
        // of a whole page ends short, and the bytes that exist are there.
        const std::string odd = dir.file("odd");
        osFile w;
        ASSERT_EQ(w.open(odd.c_str(), {}), 0u);
        // 4140 is 4096 + 44, so the last page is only partly filled.
        std::string bytes(4140, 'x');
        ASSERT_EQ(w.write(0, bytes.data(), bytes.size()), 0u);
        w.close();
        osFile::OpenOptions direct;
        direct.noBuffering = true;
        osFile r;
        ASSERT_EQ(r.open(odd.c_str(), direct), 0u);
        void* page = nullptr;
        // Aligned to 8192, which is also a multiple of 4096, so the first read can stay direct.
        ASSERT_EQ(posix_memalign(&page, 8192, 8192), 0);
        // The first pread can deliver 4140 bytes. The rest then starts at position 4140, which is
        // unaligned, so direct transfers are switched off and the next pread finds the end.
        EXPECT_EQ(r.read(0, page, 8192), osShortTransfer);
        EXPECT_EQ(std::string(static_cast<char*>(page), 4140), bytes);
        free(page);
    }
    osFile::OpenOptions ro;
    ro.readOnly = true;
    osFile r1, r2;
    EXPECT_EQ(r1.open(path.c_str(), ro), 0u);
    EXPECT_EQ(r2.open(path.c_str(), ro), 0u);
    char b;
    // The object is open, so this EBADF comes from pwrite on a read-only descriptor.
    EXPECT_EQ(r1.write(0, "x", 1), uint32_t(EBADF));
    // Position 3 holds the "a" written in the first block.
    EXPECT_EQ(r2.read(3, &b, 1), 0u);
}

TEST(OsFile, ErrorTexts) {
    EXPECT_EQ(osErrorText(0), "No error");
    EXPECT_EQ(osErrorText(osShortTransfer), "Transfer less bytes than specified");
    EXPECT_EQ(osErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(osErrorText(987654), "unknown error 987654");
}

}  // namespace
