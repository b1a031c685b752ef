// The web server of `audiolib serve`: the JSON API, the audio of tracks and
// the page (web/routes.h), on one library file held for the server's life
// (web/libraryworker.h).
//
// Safe by default: it listens on the loopback unless told another address; a
// request whose Host is not the address served is refused, and so is a write
// that is not same-origin or lacks the page's token (web/guard.h). Bodies are
// bounded (maxRequestBytes), and so are the times to read a request and to
// write a piece of the answer.
#pragma once

#include <memory>
#include <string>

#include "app/session.h"

// The port `audiolib serve` listens on when given none.
constexpr int defaultServePort = 8765;
constexpr size_t maxRequestBytes = 1 << 20;

struct ServeSettings {
    std::string libraryPath;
    std::string bind = "127.0.0.1";
    int port = defaultServePort;  // 0: a free port the system picks
    int waitMilliseconds = defaultLibraryWaitMilliseconds;
};

class WebServer {
public:
    // Binds the address; failed (AppError) when it cannot be had, as when the
    // port is in use.
    explicit WebServer(const ServeSettings& settings);
    // Stops, then closes the library on its thread.
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // "127.0.0.1:8765", as a browser's Host header names it.
    const std::string& address() const;
    // Serves until stop() is called (from any thread).
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `audiolib serve`: serves until SIGINT or SIGTERM, then closes the library
// cleanly. Says the address it serves on, on the standard output stream.
void serveLibrary(const ServeSettings& settings);
