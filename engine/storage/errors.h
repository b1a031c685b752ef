// Engine error codes and the exception that carries an error which does not
// return to its raiser.
//
// The database's reportError prints every error on the standard error stream.
// errQuerySyntax and errDatabaseOpen return to the caller (the operation fails);
// every other code throws dbException, which each library operation catches at
// its boundary. Nothing is left pinned, locked or allocated on the way out.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

enum dbErrorCode : int {
    errNoError = 0,
    errQuerySyntax = 1,
    errArithmetic = 2,
    errIndexRange = 3,
    errDatabaseOpen = 4,
    errFile = 5,
    errOutOfMemory = 6,
    errDeadlock = 7,
    errNullReference = 8,
    errFileLimit = 9,
};

class dbException : public std::runtime_error {
public:
    dbException(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int getErrCode() const { return code_; }

private:
    int code_;
};
