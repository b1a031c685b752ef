/*
 * Counts finished files and keeps one status line rewritten in place. tick() counts and redraws,
 * draw() puts the line on the stream and finish() wipes it; drawn_ tells them whether a line is
 * showing. say() wipes first, so a message never lands on the progress text.
 */
#include "cli/progress.h"

#include <cmath>

ImportProgress::ImportProgress(long candidates, bool enabled, std::FILE* out)
    : candidates_(candidates), enabled_(enabled), out_(out) {}

std::string ImportProgress::line(long imported, long candidates, double elapsedSeconds) {
    char text[160];
    const double rate = elapsedSeconds > 0 ? imported / elapsedSeconds : 0;
    // The average rate since the start gives the time left: 50 of 200 files after 10 s is 5
    // files/s, so 150 / 5 = 30 s, shown as 0:30. The test on rate also prevents a division by
    // zero.
    if (rate > 0 && candidates > imported) {
        const long left = std::lround((candidates - imported) / rate);
        std::snprintf(text, sizeof text, "importing: %ld of %ld files, %.1f files/s, %ld:%02ld left", imported,
                      candidates, rate, left / 60, left % 60);
    } else {
        std::snprintf(text, sizeof text, "importing: %ld of %ld files, %.1f files/s", imported, candidates, rate);
    }
    return text;
}

void ImportProgress::tick() {
    imported_++;
    if (!enabled_) return;
    const clock::time_point now = clock::now();
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    draw(now);
}

void ImportProgress::say(const std::string& text) {
    const bool wasDrawn = drawn_;
    finish();
    std::fprintf(out_, "%s\n", text.c_str());
    if (wasDrawn) {
        draw(clock::now());
    } else {
        std::fflush(out_);
    }
}

void ImportProgress::draw(clock::time_point now) {
    lastDraw_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::fprintf(out_, "\r\033[K%s", line(imported_, candidates_, elapsed).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ImportProgress::finish() {
    if (!drawn_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
}
