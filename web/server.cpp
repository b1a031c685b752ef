#include "web/server.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "web/errors.h"
#include "web/guard.h"
#include "web/routes.h"

namespace {

void sendError(httplib::Response& res, const ErrorReply& e) {
    res.status = e.status;
    res.set_content(e.body.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json; charset=utf-8");
}

// What every answer carries: the page runs only its own script, in no frame
// of another site, and no answer is taken for another type.
void setSafetyHeaders(httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
                   "connect-src 'self'; frame-ancestors 'none'");
}

}  // namespace

struct WebServer::Impl {
    LibraryWorker worker;
    ImportJobs imports{worker};
    Api api;
    httplib::Server server;
    std::string address;

    explicit Impl(const ServeSettings& s)
        : worker(LibraryWorker::Settings{s.libraryPath, s.waitMilliseconds}), api{worker, imports, makeWriteToken()} {}

    void addRoute(const Route& route) {
        auto handler = [this, &route](const httplib::Request& req, httplib::Response& res) {
            try {
                if (route.writes) {
                    const std::string why = refuseWrite(req.get_header_value("Host"), req.get_header_value("Origin"),
                                                        req.get_header_value("X-Audiolib-Token"), api.token, address);
                    if (!why.empty()) throw HttpError(403, why);
                }
                route.handler(api, req, res);
            } catch (...) {
                sendError(res, currentErrorReply());
            }
        };
        const std::string method = route.method;
        if (method == "GET") server.Get(route.pattern, handler);
        else if (method == "POST") server.Post(route.pattern, handler);
        else if (method == "PATCH") server.Patch(route.pattern, handler);
        else if (method == "DELETE") server.Delete(route.pattern, handler);
    }
};

WebServer::WebServer(const ServeSettings& settings) : impl_(std::make_unique<Impl>(settings)) {
    httplib::Server& server = impl_->server;
    // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, with
    // which a second server binds a port in use and shares its requests.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(maxRequestBytes);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(10, 0);
    server.set_keep_alive_timeout(5);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        setSafetyHeaders(res);
        if (hostAllowed(req.get_header_value("Host"), impl_->address)) return httplib::Server::HandlerResponse::Unhandled;
        sendError(res, {403, ojson{{"error", "the request was not sent to this server's address"}}});
        return httplib::Server::HandlerResponse::Handled;
    });
    // Answers the server itself makes (no such route, a body too large, a
    // request it cannot read) in the API's form.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const char* what = res.status == 404   ? "no such page"
                           : res.status == 413 ? "the request is too large"
                           : res.status == 416 ? "the range is outside the file"
                                               : "the request cannot be answered";
        sendError(res, {res.status, ojson{{"error", what}}});
    });
    for (const Route& r : routes()) impl_->addRoute(r);

    int port = settings.port;
    bool bound;
    if (port == 0) {
        port = server.bind_to_any_port(settings.bind);
        bound = port > 0;
    } else {
        bound = server.bind_to_port(settings.bind, port);
    }
    const std::string host = settings.bind.find(':') != std::string::npos ? "[" + settings.bind + "]" : settings.bind;
    impl_->address = host + ":" + std::to_string(port);
    if (!bound) {
        throwFailed("cannot serve on " + impl_->address + ": the port is in use or the address is not this machine's");
    }
}

WebServer::~WebServer() { stop(); }

const std::string& WebServer::address() const { return impl_->address; }

void WebServer::run() { impl_->server.listen_after_bind(); }

void WebServer::stop() {
    impl_->server.stop();
    impl_->worker.stop();
}

void serveLibrary(const ServeSettings& settings) {
    // Every thread of the server inherits the blocked signals, so only the
    // waiting thread below receives them and the library is closed in order.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    {
    WebServer server(settings);
    std::printf("serving the library %s on http://%s/\n", settings.libraryPath.c_str(), server.address().c_str());
    std::fflush(stdout);
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    });
    server.run();
    // run() returns only after stop(); wake the waiter if something else stopped it.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    }  // the server's library thread closes the library as it ends
    std::fprintf(stderr, "audiolib: stopped; the library is closed\n");
}
