/* A test-only shim loaded into a program with LD_PRELOAD: it fails one chosen
 * write or flush of one file, so that tests can see what a full disk or a
 * failing device does to a real process. Nothing links it; only tests load it.
 *
 * Environment (read once, at the first call):
 *   AL_IOFAULT_FILE    path of the file whose transfers are counted and failed;
 *                      other files are never touched
 *   AL_IOFAULT_OP      "write" (pwrite) or "flush" (fdatasync, fsync)
 *   AL_IOFAULT_AT      the 1-based number of the operation of that kind to fail
 *   AL_IOFAULT_ERROR   "ENOSPC": that write transfers only its first half and
 *                      every later write of the file fails with ENOSPC (the
 *                      disk is full); a flush fails with ENOSPC once.
 *                      "EIO": that operation alone fails with EIO.
 *   AL_IOFAULT_COUNT   a file that receives "WRITES FLUSHES\n" of the chosen
 *                      file at exit (a clean run counts its operations)
 * Without AL_IOFAULT_FILE the shim passes everything through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*sync_fn)(int);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int configured;
static int active;
static dev_t targetDev;
static ino_t targetIno;
static int failFlush;
static unsigned long failAt;
static int failNoSpace;
static int diskFull;
static unsigned long writes, flushes;
static const char* countFile;

static void writeCount(void) {
    if (countFile == NULL) return;
    FILE* f = fopen(countFile, "w");
    if (f == NULL) return;
    fprintf(f, "%lu %lu\n", writes, flushes);
    fclose(f);
}

static void configure(void) {
    if (configured) return;
    configured = 1;
    const char* file = getenv("AL_IOFAULT_FILE");
    if (file == NULL || *file == '\0') return;
    struct stat st;
    /* The file may not exist yet: the program creates it. Its identity is then
     * taken at its first counted operation. */
    if (stat(file, &st) == 0) {
        targetDev = st.st_dev;
        targetIno = st.st_ino;
    }
    active = 1;
    const char* op = getenv("AL_IOFAULT_OP");
    failFlush = op != NULL && strcmp(op, "flush") == 0;
    const char* at = getenv("AL_IOFAULT_AT");
    failAt = at != NULL ? strtoul(at, NULL, 10) : 0;
    const char* error = getenv("AL_IOFAULT_ERROR");
    failNoSpace = error != NULL && strcmp(error, "ENOSPC") == 0;
    countFile = getenv("AL_IOFAULT_COUNT");
    if (countFile != NULL) atexit(writeCount);
}

/* Whether fd is the chosen file. */
static int isTarget(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (targetIno == 0) {
        const char* file = getenv("AL_IOFAULT_FILE");
        struct stat named;
        if (stat(file, &named) != 0) return 0;
        targetDev = named.st_dev;
        targetIno = named.st_ino;
    }
    return st.st_dev == targetDev && st.st_ino == targetIno;
}

static ssize_t faultyWrite(int fd, const void* buffer, size_t size, off_t position) {
    static pwrite_fn real;
    if (real == NULL) real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
    pthread_mutex_lock(&lock);
    configure();
    if (!active || !isTarget(fd)) {
        pthread_mutex_unlock(&lock);
        return real(fd, buffer, size, position);
    }
    writes += 1;
    const int chosen = !failFlush && writes == failAt;
    const int full = diskFull;
    if (chosen && failNoSpace) diskFull = 1;
    pthread_mutex_unlock(&lock);
    if (full) {
        errno = ENOSPC;
        return -1;
    }
    if (chosen && failNoSpace && size > 1) return real(fd, buffer, size / 2, position);
    if (chosen) {
        errno = failNoSpace ? ENOSPC : EIO;
        return -1;
    }
    return real(fd, buffer, size, position);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t position) {
    return faultyWrite(fd, buffer, size, position);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t position) {
    return faultyWrite(fd, buffer, size, position);
}

static int faultySync(int fd, const char* name) {
    sync_fn real = (sync_fn)dlsym(RTLD_NEXT, name);
    pthread_mutex_lock(&lock);
    configure();
    if (!active || !isTarget(fd)) {
        pthread_mutex_unlock(&lock);
        return real(fd);
    }
    flushes += 1;
    const int chosen = failFlush && flushes == failAt;
    pthread_mutex_unlock(&lock);
    if (chosen) {
        errno = failNoSpace ? ENOSPC : EIO;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd) { return faultySync(fd, "fdatasync"); }

int fsync(int fd) { return faultySync(fd, "fsync"); }
