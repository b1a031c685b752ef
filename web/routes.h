// The server's routes: one table of (method, path pattern, whether it
// writes, handler). Handlers are thin: they read the request, call the
// program's operations (app/) on the library thread, and write JSON; what
// they throw becomes the answer web/errors.h describes.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "web/importjobs.h"
#include "web/libraryworker.h"

// What the handlers work with.
struct Api {
    LibraryWorker& worker;
    ImportJobs& imports;
    std::string token;  // a write's token, embedded in the page
};

struct Route {
    const char* method;   // "GET", "POST", "PATCH", "DELETE"
    const char* pattern;  // a regular expression of the whole path; groups are the ids
    bool writes;          // needs a same-origin request with the token
    void (*handler)(Api& api, const httplib::Request& req, httplib::Response& res);
};

const std::vector<Route>& routes();

// At most this many tracks in one page of GET /api/tracks (the default 100).
constexpr long maxTracksPerPage = 1000;
