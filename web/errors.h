// How the server answers a request that fails: one place that maps errors to
// HTTP status codes and JSON bodies {"error": MESSAGE} (with "position" for a
// condition that cannot be run, the character where the engine stopped, or
// -1 when it names none).
//
//   400  a bad request: a usage error of an operation, a condition that cannot
//        be run, a body that is no JSON object, an id that is no number
//   403  a write that is not same-origin or lacks the page's token
//   404  no such track, name, playlist, route or import job
//   409  a playlist that exists already, a library another program holds
//   500  anything else: a damaged library, a failed commit, an engine error
#pragma once

#include <stdexcept>
#include <string>

#include "app/error.h"
#include "app/trackfields.h"

// An error of the server's own, with its status.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct ErrorReply {
    int status = 500;
    ojson body;
};

ErrorReply errorReply(const AppError& e);
ErrorReply errorReply(const HttpError& e);
// The one answer to whatever a handler threw (call inside a catch block).
ErrorReply currentErrorReply();
