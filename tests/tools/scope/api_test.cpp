// mivo-scope's HTTP API, against the program on the simulated board: who may
// ask what, the checks of numbers, control by one page, and that a page that
// goes or reads slowly never leaves an axis driving or holds the axes up.
#include "mivo/gains_file.hpp"
#include "scratch_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// mivo-scope --sim on a free port, stopped with SIGTERM at the end.
class Scope {
  public:
    explicit Scope(std::vector<std::string> extra = {}, std::string address = "127.0.0.1")
        : host_address_(std::move(address)) {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> args{MIVO_SCOPE, "--sim", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            // The server goes with the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            execv(MIVO_SCOPE, argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = fdopen(out[0], "r");
        // "mivo-scope: http://ADDRESS:PORT/[?token=T]", then the token's own line.
        char line[512];
        while (fgets(line, sizeof line, out_)) {
            std::string text = line;
            if (text.rfind("mivo-scope: http://", 0) == 0) {
                std::size_t colon = text.rfind(':'), slash = text.find('/', colon);
                port_ = std::stoi(text.substr(colon + 1, slash - colon - 1));
                std::size_t token = text.find("?token=");
                if (token != std::string::npos)
                    token_ = text.substr(token + 7, 32);
                break;
            }
        }
        if (port_ <= 0)
            throw std::runtime_error("mivo-scope did not print its address");
        // Serving from the start; the axes are open once it says running
        // (soon; the deadline is for a loaded machine).
        httplib::Client c(host_address_, port_);
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
            httplib::Headers h;
            if (!token_.empty())
                h.emplace("X-Mivo-Token", token_);
            auto r = c.Get("/api/state", h);
            if (r && r->status == 200 && json::parse(r->body).value("running", false))
                return;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("mivo-scope's axes did not start");
    }
    ~Scope() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        fclose(out_);
    }
    int port() const { return port_; }
    const std::string &token() const { return token_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::string host_address_;
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    int port_ = -1;
    std::string token_;
};

// A page's event stream, open until the object goes.
class PageStream {
  public:
    PageStream(int port, const std::string &session)
        : thread_([this, port, session] {
              httplib::Client c("127.0.0.1", port);
              c.Get(("/api/events?session=" + session).c_str(),
                    [this](const char *, std::size_t) { return open_.load(); });
          }) {}
    ~PageStream() { close(); }
    void close() {
        open_ = false;
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::atomic<bool> open_{true};
    std::thread thread_;
};

struct Answer {
    int status = 0;
    json body;
};

class ScopeApi : public testing::Test {
  protected:
    static void SetUpTestSuite() { scope_ = new Scope(); }
    static void TearDownTestSuite() {
        delete scope_;
        scope_ = nullptr;
    }
    void TearDown() override {
        // Every test leaves the axes stopped and nobody in control.
        post("/api/command", {{"command", "stop-all"}});
        if (!session_.empty())
            post("/api/control", {{"take", false}}, {{"X-Mivo-Session", session_}});
    }

    static httplib::Client client(const std::string &address = "127.0.0.1") {
        httplib::Client c(address, scope_->port());
        c.set_read_timeout(10);
        return c;
    }
    static Answer post(const std::string &path, const json &body, httplib::Headers headers = {},
                       const std::string &address = "127.0.0.1") {
        auto r = client(address).Post(path.c_str(), headers, body.dump(), "application/json");
        if (!r)
            return {};
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    static json state(const std::string &session = "") {
        auto r = client().Get("/api/state", {{"X-Mivo-Session", session}});
        return r ? json::parse(r->body) : json();
    }
    // Takes control for this test; its session.
    std::string take() {
        Answer a = post("/api/control", {{"take", true}});
        EXPECT_EQ(a.status, 200) << a.body.dump();
        session_ = a.body.value("session", "");
        return session_;
    }
    Answer command(const json &body) { return post("/api/command", body, {{"X-Mivo-Session", session_}}); }
    // Waits for the axis's reported position to come within band of target;
    // false if it has not by a deadline far beyond its settling on a loaded machine.
    static bool reaches(unsigned axis, int target, int band, std::chrono::milliseconds limit = 20s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            json s = state();
            if (std::abs(s["axes"][axis]["position"].get<int>() - target) <= band)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static Scope *scope_;
    std::string session_;
};

Scope *ScopeApi::scope_ = nullptr;

TEST_F(ScopeApi, StateShowsFourAxesOfTheSimulatedBoard) {
    json s = state();
    EXPECT_EQ(s["board"], "sim");
    EXPECT_EQ(s["rate_hz"], 1000.0);
    ASSERT_EQ(s["axes"].size(), 4u);
    for (const json &a : s["axes"]) {
        EXPECT_EQ(a["mode"], "idle");
        EXPECT_EQ(a["gains"]["p"], 2048); // the holding gains that the board is set up with
    }
    EXPECT_EQ(s["control"], "none");
}

TEST_F(ScopeApi, RequestsFromAnotherOriginOrHostAreRefused) {
    const std::string own = "http://" + scope_->host();
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403}, // a file or a sandboxed frame
        {{{"Origin", "http://localhost:" + std::to_string(scope_->port())}}, 403}, // another origin name
        {{{"Origin", own}}, 200},
        {{}, 200}, // no Origin: not a browser's cross-site request
    };
    for (const Case &c : cases) {
        Answer a = post("/api/command", {{"command", "stop-all"}}, c.headers);
        EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    }
    // A page elsewhere that renames itself to this address (DNS rebinding): its Host is its own.
    auto r = client().Get("/api/state", {{"Host", "evil.example:" + std::to_string(scope_->port())}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // An event stream opened from another origin gets nothing.
    auto e = client().Get("/api/events", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 403);
}

TEST_F(ScopeApi, OnePageControlsTheOthersWatchAndEveryPageMayStopAll) {
    const std::string mine = take();
    ASSERT_FALSE(mine.empty());
    // Another page can neither take control nor move an axis.
    Answer second = post("/api/control", {{"take", true}}, {{"X-Mivo-Session", "someone-else"}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(state("someone-else")["control"], "other");
    EXPECT_EQ(state(mine)["control"], "you");
    Answer step = post("/api/command", {{"command", "step"}, {"axis", 2}, {"target", 400}},
                       {{"X-Mivo-Session", "someone-else"}});
    EXPECT_EQ(step.status, 409);
    Answer trigger = post("/api/trigger", {{"kind", "step"}}, {{"X-Mivo-Session", "someone-else"}});
    EXPECT_EQ(trigger.status, 409);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(state()["axes"][2]["mode"], "idle");
    // The controlling page steps the axis; a watcher's stop-all stops it.
    Answer mine_step = command({{"command", "step"}, {"axis", 2}, {"target", 400}});
    EXPECT_EQ(mine_step.status, 200) << mine_step.body.dump();
    EXPECT_TRUE(reaches(2, 400, 15));
    EXPECT_EQ(state()["axes"][2]["mode"], "holding");
    EXPECT_EQ(post("/api/command", {{"command", "stop-all"}}, {{"X-Mivo-Session", "someone-else"}}).status,
              200);
    EXPECT_EQ(state()["axes"][2]["mode"], "idle");
    // Released, control is free for another page.
    EXPECT_EQ(post("/api/control", {{"take", false}}, {{"X-Mivo-Session", mine}}).status, 200);
    session_.clear();
    Answer other = post("/api/control", {{"take", true}}, {{"X-Mivo-Session", "someone-else"}});
    EXPECT_EQ(other.status, 200);
    session_ = other.body.value("session", "");
}

TEST_F(ScopeApi, BadNumbersAreRefusedWithTheirFieldAndSendNothing) {
    take();
    struct Case {
        json body;
        const char *path;
        const char *field;
    };
    const Case cases[] = {
        {{{"command", "gains"}, {"axis", 0}, {"p", "12abc"}, {"i", "0"}, {"d", "0"}}, "/api/command", "p"},
        {{{"command", "gains"}, {"axis", 0}, {"p", "0"}, {"i", "0"}, {"d", "3000000000"}},
         "/api/command",
         "d"},
        {{{"command", "move"}, {"axis", 0}, {"target", "100"}, {"speed", "0"}}, "/api/command", "speed"},
        {{{"command", "move"}, {"axis", 0}, {"target", "100"}, {"accel", "fast"}}, "/api/command", "accel"},
        {{{"command", "step"}, {"axis", 7}, {"target", "1"}}, "/api/command", "axis"},
        {{{"command", "jog"}, {"axis", 0}, {"distance", "0"}}, "/api/command", "distance"},
        {{{"command", "tune"}, {"axis", 0}, {"max_pwm", "300"}}, "/api/command", "max_pwm"},
        {{{"command", "warp"}}, "/api/command", "command"},
        {{{"kind", "level"}, {"total", "1"}}, "/api/trigger", "total"},
        {{{"kind", "level"}, {"trace", "speed"}}, "/api/trigger", "trace"},
    };
    for (const Case &c : cases) {
        Answer a = post(c.path, c.body, {{"X-Mivo-Session", session_}});
        EXPECT_EQ(a.status, 400) << c.body.dump();
        EXPECT_EQ(a.body.value("field", ""), c.field) << c.body.dump();
        EXPECT_FALSE(a.body.value("error", "").empty());
    }
    // The gains in force stayed.
    EXPECT_EQ(state()["axes"][0]["gains"]["p"], 2048);
    // A body that is not JSON, or not said to be.
    auto r = client().Post("/api/command", {{"X-Mivo-Session", session_}}, "command=stop-all",
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415);
}

TEST_F(ScopeApi, AStepIsCapturedByTheStepTrigger) {
    take();
    // Enough frames before the step for the pre-trigger part.
    while (state()["periods"].get<int>() < 100)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(post("/api/trigger", {{"kind", "step"}, {"axis", 3}, {"pre", 50}, {"total", 400}},
                   {{"X-Mivo-Session", session_}})
                  .status,
              200);
    ASSERT_EQ(command({{"command", "step"}, {"axis", 3}, {"target", -300}}).status, 200);
    json capture;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        capture = json::parse(client().Get("/api/capture")->body);
        if (capture["count"].get<int>() > 0)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(capture["count"].get<int>(), 0);
    const unsigned trigger = capture["trigger"];
    EXPECT_EQ(trigger, 50u);
    const json &setpoint = capture["axes"][3][0], &position = capture["axes"][3][1];
    ASSERT_EQ(setpoint.size(), 400u);
    EXPECT_EQ(setpoint[trigger - 1], 0);
    EXPECT_EQ(setpoint[trigger], -300);
    EXPECT_NEAR(position[399].get<double>(), -300, 15);
    auto csv = client().Get("/api/capture.csv?axis=3");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->body.substr(0, csv->body.find('\n')),
              "time_s,setpoint,position,error,pwm,current_a,true_position");
    EXPECT_NE(csv->body.find("\n0.000000,-300,"), std::string::npos);
}

TEST_F(ScopeApi, AControllingPageThatGoesStopsItsMove) {
    const std::string mine = take();
    PageStream page(scope_->port(), mine); // as a page keeps one open
    ASSERT_EQ(command({{"command", "move"}, {"axis", 1}, {"target", 50000}, {"speed", "2000"}}).status, 200);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(state()["axes"][1]["mode"], "moving");
    page.close();
    bool stopped = false;
    // The stream's end is seen at the next write, and control goes after a grace of 2 s.
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !stopped && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        stopped = state()["axes"][1]["mode"] == "idle";
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(state(mine)["control"], "none");
    session_.clear();
}

TEST_F(ScopeApi, ATuneIsAnsweredAtOnceProposesGainsAndStopAllEndsIt) {
    PageStream page(scope_->port(), take()); // the page stays in control while it tunes
    auto wait_for = [](auto done, std::chrono::milliseconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done(state()["axes"][3]))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(command({{"command", "tune"}, {"axis", 3}}).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(wait_for([](const json &a) { return a["mode"] == "tuning"; }, 10s));
    // While it tunes, other commands are refused (not left waiting), and the gains stay.
    Answer step = command({{"command", "step"}, {"axis", 0}, {"target", 100}});
    EXPECT_EQ(step.status, 409);
    EXPECT_NE(step.body.value("error", "").find("tuning"), std::string::npos);
    ASSERT_TRUE(wait_for([](const json &a) { return a["mode"] == "idle"; }, 60s));
    json axis = state()["axes"][3];
    EXPECT_FALSE(axis["proposed"].is_null()) << axis.dump();
    EXPECT_EQ(axis["gains"]["p"], 2048); // put back: the proposal is only proposed
    // A second tune, ended by stop-all.
    ASSERT_EQ(command({{"command", "tune"}, {"axis", 3}}).status, 200);
    ASSERT_TRUE(wait_for([](const json &a) { return a["mode"] == "tuning"; }, 10s));
    EXPECT_EQ(post("/api/command", {{"command", "stop-all"}}).status, 200);
    EXPECT_TRUE(wait_for([](const json &a) { return a["mode"] == "idle"; }, 10s));
    EXPECT_EQ(state()["axes"][3]["note"].get<std::string>().rfind("stopped", 0), 0u);
}

// A page that stops reading: its stream falls behind and gets thinned or
// dropped frames, while the axes and another page go on.
TEST_F(ScopeApi, ASlowPageDropsDisplayFramesOnly) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(scope_->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    std::string request = "GET /api/events HTTP/1.1\r\nHost: " + scope_->host() + "\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
    const int from = state()["periods"];
    const int before = state()["axes"][0]["position"];
    take();
    ASSERT_EQ(command({{"command", "step"}, {"axis", 0}, {"target", before + 200}}).status, 200);
    // Not reading, while the axes go on: the socket's buffers fill (some 2000
    // frames of the stream) and the server falls behind. Counted in servo
    // periods, not in time, which a loaded machine stretches.
    EXPECT_TRUE(reaches(0, before + 200, 15));
    for (auto end = std::chrono::steady_clock::now() + 60s;
         state()["periods"].get<int>() - from < 3000 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    // Frames come thinned (a min and a max of each stretch) or some are dropped.
    const std::regex behind("\"dropped\":[1-9]|\"thinned\":true");
    std::string got;
    char buffer[65536];
    for (auto end = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < end && !std::regex_search(got, behind);) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, std::size_t(n));
    }
    close(fd);
    EXPECT_TRUE(std::regex_search(got, behind));
}

TEST(ScopeServerLimits, EventStreamsAreBoundedInNumber) {
    Scope scope;
    std::atomic<bool> open{true};
    std::vector<std::thread> pages;
    std::atomic<int> refused{0}, streaming{0};
    for (int k = 0; k < 5; ++k)
        pages.emplace_back([&] {
            httplib::Client c("127.0.0.1", scope.port());
            bool counted = false;
            auto r = c.Get("/api/events", [&](const char *data, std::size_t size) {
                // A refusal's body is read here too: an event is a stream's.
                if (!counted && std::string_view(data, size).find("event: ") != std::string_view::npos) {
                    counted = true;
                    ++streaming;
                }
                return open.load();
            });
            if (r && r->status == 503)
                ++refused;
        });
    // Every page answered: four at once get frames, the fifth is refused.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         streaming + refused < 5 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(streaming.load(), 4);
    EXPECT_EQ(refused.load(), 1);
    open = false;
    for (std::thread &t : pages)
        t.join();
}

TEST(ScopeServerLimits, ADurationOfSimulatedTimeEndsTheRun) {
    // As fast as the host goes: two simulated seconds, then the axes stop and it exits.
    FILE *out = popen(MIVO_SCOPE " --sim --port 0 --speed 0 --duration 2", "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, out))
        text += buffer;
    EXPECT_EQ(pclose(out), 0);
    EXPECT_NE(text.find("mivo-scope: 2.0"), std::string::npos) << text;
    EXPECT_NE(text.find(" s of the simulated board"), std::string::npos) << text;
}

TEST(ScopeServerLimits, AnotherAddressNeedsTheTokenPrintedAtStart) {
    Scope scope({"--listen", "127.0.0.2"}, "127.0.0.2");
    ASSERT_EQ(scope.token().size(), 32u);
    httplib::Client c("127.0.0.2", scope.port());
    auto without = c.Get("/api/state");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 403);
    auto wrong = c.Get("/api/state", {{"X-Mivo-Token", std::string(32, '0')}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    auto with = c.Get("/api/state", {{"X-Mivo-Token", scope.token()}});
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200);
    auto in_address = c.Get(("/api/state?token=" + scope.token()).c_str());
    ASSERT_TRUE(in_address);
    EXPECT_EQ(in_address->status, 200);
    // The page itself loads without it (it carries the token from its address).
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

} // namespace

namespace {

TEST(ScopeGains, TheGainsFileIsReadAtStartRecordsWhatIsSavedAndLoadsItBack) {
    const std::string dir = mivo_test::scratch_path("gains");
    std::filesystem::create_directories(dir);
    {
        std::ofstream file(dir + "/gains");
        file << "# mivo gains: axis P I D V max-integral\n2 4096 0 32768 0 100\n";
    }
    Scope scope({"--gains-dir", dir});
    httplib::Client c("127.0.0.1", scope.port());
    auto state = [&] { return json::parse(c.Get("/api/state")->body); };
    // The board's set-up sets the recorded gains, and the holding gains (recorded) elsewhere.
    EXPECT_EQ(state()["axes"][2]["gains"]["d"], 32768);
    EXPECT_EQ(state()["axes"][2]["gains"]["max_integral"], 100);
    EXPECT_EQ(state()["axes"][1]["gains"]["p"], 2048);
    const std::string session =
        json::parse(c.Post("/api/control", R"({"take": true})", "application/json")->body)["session"];
    auto command = [&](const json &body) {
        return c.Post("/api/command", {{"X-Mivo-Session", session}}, body.dump(), "application/json")->status;
    };
    ASSERT_EQ(command({{"command", "save-gains"},
                       {"axis", 1},
                       {"p", 3000},
                       {"i", 1},
                       {"d", 20000},
                       {"max_integral", 50}}),
              200);
    const mivo::GainsFile file(dir);
    ASSERT_TRUE(file.read(1));
    EXPECT_EQ(file.read(1)->gains.p, 3000);
    EXPECT_EQ(file.read(1)->max_integral, 50);
    // Set alone changes what is in force, not the record; load sets the record again.
    ASSERT_EQ(command({{"command", "gains"}, {"axis", 1}, {"p", 5}, {"i", 0}, {"d", 0}, {"max_integral", 0}}),
              200);
    EXPECT_EQ(state()["axes"][1]["gains"]["p"], 5);
    EXPECT_EQ(file.read(1)->gains.p, 3000);
    ASSERT_EQ(command({{"command", "load-gains"}, {"axis", 1}}), 200);
    EXPECT_EQ(state()["axes"][1]["gains"]["p"], 3000);
    EXPECT_EQ(state()["axes"][1]["gains"]["d"], 20000);
}

} // namespace
