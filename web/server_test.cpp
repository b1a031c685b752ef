// The server of `audiolib serve` over real HTTP on the loopback: the built
// program serves a temporary library, the tests are its clients.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <regex>

#include "cli/test_support.h"

namespace {

using namespace cli_test;

// Each test gets its own server process, started on a library into which three made tracks have
// just been imported. SetUp imports first and then calls start(), which learns the port from the
// server's output and the token from its page; the request helpers need both. Tests change the
// library over HTTP and often check the result with the command-line program on the same database,
// so a change must be committed to be seen. TearDown ends the server before the base fixture takes
// its turn.
class Serve : public Cli {
protected:
    std::string music;
    // Stays -1 until start() has spawned the server. TearDown signals positive values only,
    // because kill(-1, ...) would reach every process this user may signal.
    pid_t server = -1;
    std::string address;  // 127.0.0.1:PORT
    std::string token;
    // Null until start() knows the address. The test's own thread uses it; the concurrent readers
    // make clients of their own.
    std::unique_ptr<httplib::Client> http;

    // start() comes last: a failed ASSERT there returns from start() alone, but gtest then skips
    // the test's body and still calls TearDown, which ends the server.
    void SetUp() override {
        music = makeMusic();
        ok({"import", "-r", music});
        start();
    }

    // Port 0 lets the system pick a free port, so servers of tests running at the same time don't
    // collide. The port picked is read back from the line the server prints.
    void start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--db", db, "serve", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = spawn(args, {}, -1, dir.file(".serve.out"), dir.file(".serve.err"));
        // The closing slash and newline are part of the pattern, so a line caught half written,
        // with its port cut short, does not match yet.
        const std::regex line("serving the library .* on http://([0-9.]+:[0-9]+)/\n");
        std::smatch m;
        std::string out;  // m points into it
        // Polls for about 5 seconds (500 times 10 ms) while the server starts.
        for (int i = 0; i < 500; i++) {
            out = readFile(dir.file(".serve.out"));
            if (std::regex_search(out, m, line)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A match has two entries, the whole line and the address; after a timeout m is empty, and
        // the server's error output is shown instead.
        ASSERT_EQ(m.size(), 2u) << readFile(dir.file(".serve.err"));
        address = m[1].str();
        http = std::make_unique<httplib::Client>("http://" + address);
        // 10 seconds and 0 microseconds: a server that stops answering fails the test instead of
        // hanging it.
        http->set_read_timeout(10, 0);
        // The token as a browser gets it: from the page.
        const httplib::Result page = http->Get("/");
        ASSERT_TRUE(page && page->status == 200);
        std::smatch t;
        const std::string body = page->body;
        ASSERT_TRUE(std::regex_search(body, t, std::regex("name=\"audiolib-token\" content=\"([0-9a-f]{32})\"")));
        token = t[1].str();
    }

    // SIGTERM ends the server with the library closed; the fixture then
    // checks the file sound.
    void TearDown() override {
        if (server > 0) {
            kill(server, SIGTERM);
            EXPECT_EQ(waitFor(server), 0) << readFile(dir.file(".serve.err"));
            // The message is checked apart from the exit status, to show that the shutdown ran
            // through to closing the library.
            EXPECT_NE(readFile(dir.file(".serve.err")).find("stopped; the library is closed"), std::string::npos);
        }
        Cli::TearDown();
    }

    // What a write needs to be accepted: the page's token, and an Origin equal to the served
    // address, port included.
    httplib::Headers writeHeaders() const { return {{"X-Audiolib-Token", token}, {"Origin", "http://" + address}}; }

    // An answer in a form the tests can compare without checking for a lost connection first:
    // status stays 0 when no answer came. raw keeps the text as received, for failure messages.
    struct Reply {
        int status = 0;
        json body;
        std::string raw;
    };
    static Reply reply(const httplib::Result& r) {
        Reply out;
        if (!r) return out;
        out.status = r->status;
        out.raw = r->body;
        // With exceptions off, text that is not JSON gives a discarded value, for which
        // is_object() is false, so a test can report it rather than be ended by a throw.
        out.body = json::parse(r->body, nullptr, false);
        return out;
    }
    // Sends neither token nor Origin, which reads do not need.
    Reply get(const std::string& path) { return reply(http->Get(path)); }
    // Empty headers stand for the valid set of writeHeaders(), so a refusal test has to pass at
    // least one header of its own. Any method other than POST and PATCH is sent as DELETE.
    Reply send(const std::string& method, const std::string& path, const std::string& body = "",
               const httplib::Headers& headers = {}) {
        const httplib::Headers h = headers.empty() ? writeHeaders() : headers;
        if (method == "POST") return reply(http->Post(path, h, body, "application/json"));
        if (method == "PATCH") return reply(http->Patch(path, h, body, "application/json"));
        return reply(http->Delete(path, h, body, "application/json"));
    }

    // The title is placed between single quotes in the condition, so it must not contain one
    // itself. at(0) throws when no track matches, which fails the test before a wrong Id can be
    // used.
    int idOf(const std::string& title) {
        const Reply r = get("/api/tracks?where=" + httplib::detail::encode_query_param("Title = '" + title + "'"));
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body["tracks"].at(0)["Id"].get<int>();
    }
    // table is the path segment of the list, such as "albums" or "genres". An unknown name records
    // a failure and gives 0.
    int nameId(const std::string& table, const std::string& name) {
        // The loop's reference to body keeps the whole temporary Reply alive until the loop ends.
        for (const json& n : get("/api/" + table).body) {
            if (n["name"] == name) return n["id"].get<int>();
        }
        // ADD_FAILURE and not FAIL, which returns without a value and so works only in void
        // functions.
        ADD_FAILURE() << "no " << table << " " << name;
        return 0;
    }
    // Keeps the order of the answer; tests whose request sets no order sort the result before
    // comparing.
    static std::vector<std::string> titles(const json& tracks) {
        std::vector<std::string> all;
        for (const json& t : tracks) all.push_back(t["Title"].get<std::string>());
        return all;
    }
};

TEST_F(Serve, TracksAreSelectedByAConditionAndPaged) {
    Reply r = get("/api/tracks?where=" + httplib::detail::encode_query_param("order by Title"));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["total"], 3);
    EXPECT_EQ(titles(r.body["tracks"]), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    // total counts the matches before paging: of Alpha, Beta and Gamma, offset 1 and limit 1 leave
    // Beta, while total stays 3.
    r = get("/api/tracks?limit=1&offset=1&where=" + httplib::detail::encode_query_param("order by Title"));
    EXPECT_EQ(r.body["total"], 3);
    EXPECT_EQ(titles(r.body["tracks"]), (std::vector<std::string>{"Beta"}));
    r = get("/api/tracks?where=" + httplib::detail::encode_query_param("Genre.Name = 'Jazz'"));
    EXPECT_EQ(titles(r.body["tracks"]), (std::vector<std::string>{"Beta"}));

    const int beta = idOf("Beta");
    r = get("/api/tracks/" + std::to_string(beta));
    EXPECT_EQ(r.body["Artist"], "Band B");
    EXPECT_EQ(r.body["Genre"], "Jazz");
}

TEST_F(Serve, NamesComeWithTheirTracksAndStatsCountThem) {
    Reply r = get("/api/albums/" + std::to_string(nameId("albums", "Album One")));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["name"], "Album One");
    std::vector<std::string> one = titles(r.body["tracks"]);
    // The request names no order, so the test does not depend on one.
    std::sort(one.begin(), one.end());
    EXPECT_EQ(one, (std::vector<std::string>{"Alpha", "Gamma"}));
    r = get("/api/artists/" + std::to_string(nameId("artists", "Band B")));
    EXPECT_EQ(titles(r.body["tracks"]), (std::vector<std::string>{"Beta"}));
    r = get("/api/genres/" + std::to_string(nameId("genres", "Jazz")));
    EXPECT_EQ(titles(r.body["tracks"]), (std::vector<std::string>{"Beta"}));

    r = get("/api/stats");
    EXPECT_EQ(r.body["tracks"], 3);
    EXPECT_EQ(r.body["albums"], 2);
    // Comparing arrays fixes the order of the entries too: Jazz with 1 track comes before Rock
    // with 2. The counts of both lists add up to the 3 tracks.
    EXPECT_EQ(r.body["perGenre"], json::parse(R"([{"name":"Jazz","tracks":1},{"name":"Rock","tracks":2}])"));
    EXPECT_EQ(r.body["perYear"], json::parse(R"([{"year":0,"tracks":2},{"year":2001,"tracks":1}])"));
}

TEST_F(Serve, EditsAndDeletesAreCommittedForOtherPrograms) {
    const int alpha = idOf("Alpha");
    Reply r = send("PATCH", "/api/tracks/" + std::to_string(alpha), R"({"Title": "Alpha Two", "Year": 2002})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["Title"], "Alpha Two");
    // Read by a separate process while the server is still running, so it sees the edit only if it
    // was committed.
    const json shown = okJson({"show", std::to_string(alpha)});
    EXPECT_EQ(shown["Title"], "Alpha Two");
    EXPECT_EQ(shown["Year"], 2002);

    // A bad field of several changes none of them.
    r = send("PATCH", "/api/tracks/" + std::to_string(alpha), R"({"Title": "Lost", "Year": "soon"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], "field Year takes a 32-bit integer, not 'soon'");
    // Title was valid and stood beside the bad Year; "Lost" would show here if fields were written
    // one at a time.
    EXPECT_EQ(okJson({"show", std::to_string(alpha)})["Title"], "Alpha Two");

    r = send("DELETE", "/api/tracks/" + std::to_string(alpha));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(trackIds("Title = 'Alpha Two'").size(), 0u);
    EXPECT_EQ(get("/api/tracks/" + std::to_string(alpha)).status, 404);
}

TEST_F(Serve, PlaylistsAreMadeFilledEmptiedAndDeleted) {
    const int alpha = idOf("Alpha"), beta = idOf("Beta");
    Reply r = send("POST", "/api/playlists", R"({"name": "Mix"})");
    ASSERT_EQ(r.status, 201) << r.raw;
    const std::string mix = "/api/playlists/" + std::to_string(r.body["id"].get<int>());
    // Names of playlists are unique: the second "Mix" is a conflict. The list's size of 1 further
    // down confirms that it added nothing.
    EXPECT_EQ(send("POST", "/api/playlists", R"({"name": "Mix"})").status, 409);

    r = send("POST", mix + "/tracks", "{\"ids\": [" + std::to_string(beta) + "," + std::to_string(alpha) + "]}");
    ASSERT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> both = titles(get(mix).body["tracks"]);
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(ok({"playlist", "show", "Mix"}).empty(), false);

    r = send("DELETE", mix + "/tracks/" + std::to_string(beta));
    // Removing a track answers with the playlist as it is afterwards, so no second request is
    // needed.
    EXPECT_EQ(titles(r.body["tracks"]), (std::vector<std::string>{"Alpha"}));
    EXPECT_EQ(get("/api/playlists").body.size(), 1u);
    EXPECT_EQ(send("DELETE", mix).status, 200);
    // An empty list must be [] and not null, which would compare unequal.
    EXPECT_EQ(get("/api/playlists").body, json::array());
    EXPECT_EQ(get(mix).status, 404);
}

// The POST answers 202 with the job's id and state at once; the test then polls the job until it
// is no longer "running".
TEST_F(Serve, AFolderIsImportedAsAJobWhoseProgressIsPolled) {
    const std::string more = dir.file("more");
    std::filesystem::create_directories(more);
    AudioRecipe d;
    d.tags.title = "Delta";
    testing_support::makeAudioFile(more + "/d.wav", d);
    // dump() adds the quotes and escapes the path, so that the body is valid JSON whatever the
    // temporary folder is called.
    Reply r = send("POST", "/api/import", "{\"folder\": " + json(more).dump() + "}");
    ASSERT_EQ(r.status, 202) << r.raw;
    const std::string job = "/api/import/" + std::to_string(r.body["id"].get<int>());
    // Skipped when the first answer is already final. After about 5 seconds it gives up, and the
    // check of the state below fails.
    for (int i = 0; i < 500 && r.body["state"] == "running"; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r = get(job);
    }
    EXPECT_EQ(r.body["state"], "done") << r.raw;
    EXPECT_EQ(r.body["imported"], 1);
    // The whole library after the import, 3 tracks plus the new one, whereas imported counts this
    // job's alone.
    EXPECT_EQ(r.body["tracks"], 4);
    EXPECT_EQ(trackIds("Title = 'Delta'").size(), 1u);

    // A missing folder is reported through the job's state and error, so this import is polled in
    // the same way.
    r = send("POST", "/api/import", "{\"folder\": " + json(dir.file("nowhere")).dump() + "}");
    for (int i = 0; i < 500 && r.body["state"] == "running"; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r = get("/api/import/" + std::to_string(r.body["id"].get<int>()));
    }
    EXPECT_EQ(r.body["state"], "failed");
    EXPECT_EQ(r.body["error"], "no such file or folder: " + dir.file("nowhere"));
    EXPECT_EQ(get("/api/import/99").status, 404);
}

// Every refusal answers JSON with a status that fits and changes nothing.
TEST_F(Serve, BadRequestsAreAnsweredWithTheirStatusAndMessage) {
    Reply r = get("/api/tracks?where=" + httplib::detail::encode_query_param("Year = 1 and Foo = 2"));
    EXPECT_EQ(r.status, 400);
    // The position counts from zero: "Year = 1 and " is 13 characters long, so Foo starts at 13.
    EXPECT_EQ(r.body["error"], "Field not found in position 13");
    EXPECT_EQ(r.body["position"], 13);

    // An empty error means that the message is not compared; the answer must still be an object
    // with an "error" key.
    struct Case {
        std::string method, path, body;
        int status;
        std::string error;
    };
    const int alpha = idOf("Alpha");
    const std::string track = "/api/tracks/" + std::to_string(alpha);
    // Cases about the body use an existing track, so that they are not answered 404 for the Id.
    // The last body is 2 MiB, twice maxRequestBytes.
    const std::vector<Case> cases = {
        {"GET", "/api/tracks/999999", "", 404, "no track with Id 999999"},
        {"GET", "/api/tracks/999999/audio", "", 404, "no track with Id 999999"},
        {"PATCH", "/api/tracks/999999", R"({"Title":"x"})", 404, "no track with Id 999999"},
        {"DELETE", "/api/tracks/999999", "", 404, "no track with Id 999999"},
        {"GET", "/api/albums/999999", "", 404, "no album with Id 999999"},
        {"GET", "/api/playlists/999999", "", 404, "no playlist with Id 999999"},
        {"GET", "/api/tracks?limit=many", "", 400, "limit takes a count, not 'many'"},
        {"PATCH", track, "{not json", 400, ""},
        {"PATCH", track, "[1]", 400, "the body must be a JSON object"},
        {"PATCH", track, R"({"Colour":"red"})", 400, "unknown field 'Colour'"},
        {"PATCH", track, R"({"FolderName":"/etc"})", 400, ""},
        {"PATCH", track, R"({"FileName":"passwd"})", 400, ""},
        {"GET", "/api/nothing", "", 404, "no such page"},
        {"POST", "/api/import", std::string(2 << 20, ' '), 413, "the request is too large"},
    };
    for (const Case& c : cases) {
        // Writes go out with valid headers, so the refusal comes from the request itself and not
        // from the check of token and origin.
        r = c.method == "GET" ? get(c.path) : send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.raw;
        EXPECT_TRUE(r.body.is_object() && r.body.contains("error")) << c.method << " " << c.path << ": " << r.raw;
        if (!c.error.empty()) {
            EXPECT_EQ(r.body.value("error", ""), c.error) << c.method << " " << c.path;
        }
    }
    // None of the refused edits, nor any of the other requests, has touched the track they named.
    EXPECT_EQ(okJson({"show", std::to_string(alpha)})["Title"], "Alpha");
}

TEST_F(Serve, AudioIsServedWithItsTypeAndByteRanges) {
    const struct {
        const char* title;
        const char* file;
        const char* type;
    } kinds[] = {{"Alpha", "a.mp3", "audio/mpeg"}, {"Beta", "b.ogg", "audio/ogg"}, {"Gamma", "sub/c.wav", "audio/wav"}};
    for (const auto& k : kinds) {
        const std::string bytes = readFile(music + "/" + k.file);
        const std::string path = "/api/tracks/" + std::to_string(idOf(k.title)) + "/audio";
        httplib::Result whole = http->Get(path);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->status, 200);
        EXPECT_EQ(whole->get_header_value("Content-Type"), k.type);
        EXPECT_EQ(whole->body, bytes);
        // Both ends of a range are included: 100-299 is 299 - 100 + 1 = 200 bytes, hence
        // substr(100, 200).
        httplib::Result part = http->Get(path, {{"Range", "bytes=100-299"}});
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, 206) << k.file;
        EXPECT_EQ(part->body, bytes.substr(100, 200)) << k.file;
        // The number after the slash is the size of the whole file, not of the part sent.
        EXPECT_EQ(part->get_header_value("Content-Range"),
                  "bytes 100-299/" + std::to_string(bytes.size()));
        // A range without a start asks for the last bytes, here the final 16.
        httplib::Result tail = http->Get(path, {{"Range", "bytes=-16"}});
        ASSERT_TRUE(tail);
        EXPECT_EQ(tail->status, 206);
        EXPECT_EQ(tail->body, bytes.substr(bytes.size() - 16));
    }
}

// Only a track's stored path reaches the file system: no form of a path in
// a request reads a file, and a track whose file is gone answers 404.
TEST_F(Serve, NoFileButATracksIsEverServed) {
    const std::string secret = dir.file("secret.txt");
    writeFile(secret, "do not serve\n");
    // The path is tried as the URL itself, after climbing out of API paths with "..", with the
    // dots percent-encoded, as a query value and in place of an Id.
    for (const std::string& path : {"/" + secret, "/api/tracks/../../../../" + secret, "/api/audio?path=" + secret,
                                    "/api/tracks/1/audio/../../../../" + secret, "/%2e%2e/%2e%2e" + secret,
                                    "/api/tracks/" + secret + "/audio"}) {
        const httplib::Result r = http->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_NE(r->status, 200) << path;
        // Checked besides the status, since an error answer must not carry the file's text either.
        EXPECT_EQ(r->body.find("do not serve"), std::string::npos) << path;
    }
    const int gamma = idOf("Gamma");
    // The track stays in the library and only its file goes, so the 404 below is about the audio.
    std::filesystem::remove(music + "/sub/c.wav");
    const Reply r = get("/api/tracks/" + std::to_string(gamma) + "/audio");
    EXPECT_EQ(r.status, 404);
}

TEST_F(Serve, WritesFromAnotherOriginOrWithoutTheTokenAreRefused) {
    const std::string track = "/api/tracks/" + std::to_string(idOf("Alpha"));
    const std::string body = R"({"Title": "Hijacked"})";
    const struct {
        const char* why;
        httplib::Headers headers;
    } cases[] = {
        {"another site's page", {{"X-Audiolib-Token", token}, {"Origin", "http://evil.example"}}},
        {"another port of this machine", {{"X-Audiolib-Token", token}, {"Origin", "http://127.0.0.1:1"}}},
        {"no token", {{"Origin", "http://" + address}}},
        {"a wrong token", {{"X-Audiolib-Token", std::string(32, '0')}, {"Origin", "http://" + address}}},
        {"another host name (rebinding)", {{"X-Audiolib-Token", token}, {"Host", "evil.example"}}},
    };
    for (const auto& c : cases) {
        // Each set of headers is tried with all three write methods, since each has to be guarded.
        EXPECT_EQ(send("PATCH", track, body, c.headers).status, 403) << c.why;
        EXPECT_EQ(send("POST", "/api/playlists", R"({"name":"x"})", c.headers).status, 403) << c.why;
        EXPECT_EQ(send("DELETE", track, "", c.headers).status, 403) << c.why;
    }
    // A foreign Host is refused for reads as well, although these need no token.
    EXPECT_EQ(reply(http->Get("/api/tracks", {{"Host", "evil.example"}})).status, 403);
    EXPECT_EQ(trackIds("Title = 'Hijacked'").size(), 0u);
    EXPECT_EQ(okJson({"playlists"}).size(), 0u);
    EXPECT_EQ(trackIds().size(), 3u);
    // The same write, same-origin with the token, is done.
    EXPECT_EQ(send("PATCH", track, body).status, 200);
}

// A writer changes two fields of a track in each commit; readers of the
// server and another program reading the file never see one without the other.
TEST_F(Serve, ReadersWhileAWriterEditsSeeWholeCommitsOnly) {
    const int alpha = idOf("Alpha");
    const std::string track = "/api/tracks/" + std::to_string(alpha);
    // Makes the two fields equal before any reader starts; otherwise the first reads would count
    // as torn.
    ASSERT_EQ(send("PATCH", track, R"({"Title": "start", "Comments": "start"})").status, 200);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0}, tornProgram{0};
    // Each reader has its own client, so its requests can overlap the writer's. Failed requests
    // are retried and not counted in reads.
    auto reader = [&] {
        httplib::Client c("http://" + address);
        while (!done) {
            const httplib::Result r = c.Get(track);
            if (!r || r->status != 200) continue;
            const json t = json::parse(r->body);
            if (t["Title"] != t["Comments"]) {
                torn += 1;
                ADD_FAILURE() << r->body;
            }
            reads += 1;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) readers.emplace_back(reader);
    // Reads through the program, in another process, so that what is tested is the file and not
    // just the server's own ordering of requests.
    std::thread program([&] {
        while (!done) {
            const Result r = run({"--json", "show", std::to_string(alpha)});
            if (r.status != 0) continue;
            const json t = json::parse(r.out);
            if (t["Title"] != t["Comments"]) {
                tornProgram += 1;
                ADD_FAILURE() << r.out;
            }
        }
    });
    // Only EXPECT is used until the threads are joined: an ASSERT would return early and destroy
    // running std::thread objects, which ends the whole test program.
    for (int i = 0; i < 25; i++) {
        const std::string v = "edit " + std::to_string(i);
        const Reply r = send("PATCH", track, json{{"Title", v}, {"Comments", v}}.dump());
        EXPECT_EQ(r.status, 200) << r.raw << readFile(dir.file(".serve.err"));
    }
    // Must come before the joins, as the loops of all four threads run until it is set.
    done = true;
    for (std::thread& t : readers) t.join();
    program.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(tornProgram, 0);
    // Without one successful read, a count of 0 torn reads would prove nothing.
    EXPECT_GT(reads, 0);
    // The 25 edits are numbered from 0, so the last one is 24.
    EXPECT_EQ(okJson({"show", std::to_string(alpha)})["Title"], "edit 24");
}

TEST_F(Serve, APortInUseIsAClearError) {
    const std::string port = address.substr(address.find(':') + 1);
    const pid_t second = spawn({"--db", db, "serve", "--port", port}, {}, -1, dir.file(".2.out"), dir.file(".2.err"));
    int status = -1;
    // With WNOHANG, waitpid gives 0 while the process runs. Once it has exited, the call reaps it,
    // fills status and ends the loop.
    for (int i = 0; i < 500 && waitpid(second, &status, WNOHANG) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Signal 0 only asks whether the process exists. It fails for one already reaped, so success
    // means the second server is still running and has to be killed before the test fails.
    if (kill(second, 0) == 0) {
        kill(second, SIGKILL);
        waitFor(second);
        FAIL() << "a second server started on the port in use";
    }
    const std::string err = readFile(dir.file(".2.err"));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find("cannot serve on 127.0.0.1:" + port + ": the port is in use"), std::string::npos) << err;
}

}  // namespace
