// The one error of the program's operations: a code and a message, and for a
// condition that cannot be run, the condition and where the engine stopped.
//
// An operation that throws has changed nothing: a changing operation rolls its
// transaction back before the error leaves it. The message is a sentence
// fragment in the program's words ("no track with Id 7"); the engine has
// printed its own message on the standard error stream already.
#pragma once

#include <stdexcept>
#include <string>

enum class AppErrorCode : int {
    failed = 1,  // the operation could not be done: a missing record, an unreadable file, a library in use
    usage = 2,   // a bad argument, or a condition that does not compile or fails as it runs
    damage = 3,  // the library file is damaged (`audiolib check` tells where)
};

// Where a condition failed: the condition, the engine's message line without
// its newline ("Field not found in position 13"), and the byte offset in the
// condition that the message names (-1 when it names none).
struct QueryProblem {
    std::string condition;
    std::string engineMessage;
    int position = -1;
};

class AppError : public std::runtime_error {
public:
    AppError(AppErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    AppError(const std::string& message, QueryProblem query)
        : std::runtime_error(message), code_(AppErrorCode::usage), query_(std::move(query)), isQuery_(true) {}

    AppErrorCode code() const { return code_; }
    // True for a condition that cannot be run; query() then says where.
    bool isQueryError() const { return isQuery_; }
    const QueryProblem& query() const { return query_; }

private:
    AppErrorCode code_;
    QueryProblem query_;
    bool isQuery_ = false;
};

[[noreturn]] inline void throwFailed(const std::string& message) { throw AppError(AppErrorCode::failed, message); }
[[noreturn]] inline void throwUsage(const std::string& message) { throw AppError(AppErrorCode::usage, message); }
