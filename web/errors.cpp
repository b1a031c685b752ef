/*
 * Turns a caught exception into a status and a JSON body. A handler's catch block calls
 * currentErrorReply, which rethrows the exception to find its type and passes the program's own
 * types to the errorReply overloads. For an AppError the code decides first; only a failed
 * operation is sorted further by the wording of its message, so rewording a message can change its
 * status.
 */
#include "web/errors.h"

#include <exception>

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

ErrorReply errorReply(const AppError& e) {
    ErrorReply r;
    r.body = {{"error", e.what()}};
    const std::string message = e.what();
    switch (e.code()) {
    case AppErrorCode::usage:
        r.status = 400;
        if (e.isQueryError()) {
            // The engine's line without its newline: what the box shows.
            std::string engine = e.query().engineMessage;
            while (!engine.empty() && (engine.back() == '\n' || engine.back() == '\r')) engine.pop_back();
            // An engine message that is empty once trimmed falls back to the exception's own text.
            r.body["error"] = engine.empty() ? message : engine;
            r.body["position"] = e.query().position;
        }
        return r;
    case AppErrorCode::damage:
        r.status = 500;
        return r;
    case AppErrorCode::failed:
        break;
    }
    // The operations say a missing record as "no track with Id 7", "no
    // playlist named 'x'"; a clash or a holder as below.
    if (startsWith(message, "no ") && !startsWith(message, "no library file")) {
        r.status = 404;
    } else if (contains(message, "exists already") || contains(message, " is in use")) {
        r.status = 409;
    } else {
        r.status = 500;
    }
    return r;
}

ErrorReply errorReply(const HttpError& e) { return {e.status(), ojson{{"error", e.what()}}}; }

ErrorReply currentErrorReply() {
    try {
        // Needs an exception in flight: a bare throw without one ends the program. The first
        // matching handler wins, so std::exception must stay below the narrower types.
        throw;
    } catch (const AppError& e) {
        return errorReply(e);
    } catch (const HttpError& e) {
        return errorReply(e);
    } catch (const ojson::exception& e) {
        return {400, ojson{{"error", std::string("bad JSON: ") + e.what()}}};
    } catch (const std::exception& e) {
        return {500, ojson{{"error", e.what()}}};
    } catch (...) {
        return {500, ojson{{"error", "unknown error"}}};
    }
}
