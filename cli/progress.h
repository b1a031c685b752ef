// The import's progress line on the standard error stream: files done
// (imported or left out) of the candidates, the rate and the time left. Drawn
// only when enabled (the program enables it when the standard error stream is
// a terminal), at most ten times a second, and erased by finish(). A message
// said through it takes a line of its own above the progress line.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

class ImportProgress {
public:
    ImportProgress(long candidates, bool enabled, std::FILE* out = stderr);
    ~ImportProgress() { finish(); }
    ImportProgress(const ImportProgress&) = delete;
    ImportProgress& operator=(const ImportProgress&) = delete;

    // One more file done.
    void tick();
    void finish();
    // Writes text and a newline on a line of its own, then draws the progress line again.
    void say(const std::string& text);
    long imported() const { return imported_; }

    // The line for imported of candidates after elapsed seconds (no carriage return).
    static std::string line(long imported, long candidates, double elapsedSeconds);

private:
    using clock = std::chrono::steady_clock;
    void draw(clock::time_point now);
    long candidates_;
    long imported_ = 0;
    bool enabled_;
    bool drawn_ = false;
    std::FILE* out_;
    clock::time_point start_ = clock::now();
    clock::time_point lastDraw_{};
};
