// The health check's tries against small local servers: one that answers a
// fixed status, one that accepts and never answers, ones that send header
// lines without end, and a closed port. The
// real nginx and PHP-FPM are covered by tests/py/test_deploy_health.py.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qm_common/http.hpp"
#include "qm_deploy/health.hpp"

namespace D = qm::deploy;

namespace {

// A listening socket on 127.0.0.1 at a free port.
int listen_local(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 8);
    return fd;
}

// A listener on 127.0.0.1:<port>; answers each request with `reply`, or
// never answers when reply is empty; with `flood`, sends that again and
// again after the reply until the client goes. It records what it was sent.
struct Server {
    int fd = -1, port = 0;
    std::string reply, seen, flood;
    std::thread t;
    std::atomic<bool> stop{false};
    explicit Server(std::string r, std::string more = "") : reply(std::move(r)), flood(std::move(more)) {
        fd = listen_local(port);
        t = std::thread([this] {
            std::vector<int> held;
            while (!stop) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) break;
                char buf[4096];
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n > 0) seen.assign(buf, n);
                if (reply.empty()) {
                    held.push_back(c);   // accepted, never answered
                    continue;
                }
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                if (!flood.empty()) {
                    std::string unit;
                    while (unit.size() < 65536) unit += flood;
                    while (!stop && ::send(c, unit.data(), unit.size(), MSG_NOSIGNAL) > 0) {
                    }
                }
                ::close(c);
            }
            for (int c : held) ::close(c);
        });
    }
    ~Server() {
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        t.join();
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// A listener for one request whose answer `page` writes to the connection.
struct RawServer {
    int fd = -1, port = 0;
    std::thread t;
    explicit RawServer(std::function<void(int)> page) {
        fd = listen_local(port);
        t = std::thread([this, page] {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            ::recv(c, buf, sizeof buf, 0);
            page(c);
            ::close(c);
        });
    }
    ~RawServer() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

std::string answer(int code) {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

const D::HealthOpts FAST{0.5, 0.05, 0};

}  // namespace

TEST(HealthStatus, Ranges) {
    EXPECT_EQ(D::status_range("200-399"), std::make_pair(200LL, 399LL));
    EXPECT_EQ(D::status_range("200"), std::make_pair(200LL, 200LL));
    EXPECT_EQ(D::status_range("200-"), std::make_pair(200LL, 200LL));
    EXPECT_EQ(D::status_range("399-200"), std::make_pair(399LL, 200LL));
    EXPECT_EQ(D::status_range(" 204 "), std::make_pair(204LL, 204LL));
    for (const char* bad : {"abc", "-200", "2x0-300", "200-3y", ""}) EXPECT_THROW(D::status_range(bad), qm::UserError) << bad;
}

TEST(HealthProbe, AnswerHeadersAndRange) {
    Server s(answer(302));
    std::vector<std::string> lines;
    auto say = [&](const std::string& l) { lines.push_back(l); };
    auto r = D::health_probe(s.url("/x"), "shop.test", "/x", 3, 200, 399, say, FAST);
    EXPECT_EQ(r, std::make_pair(true, std::string("HTTP 302")));
    EXPECT_EQ(lines, std::vector<std::string>{"Health check shop.test/x: HTTP 302 OK"});
    EXPECT_NE(s.seen.find("GET /x HTTP/1.1\r\n"), std::string::npos) << s.seen;
    EXPECT_NE(s.seen.find("Host: shop.test\r\n"), std::string::npos);
    EXPECT_NE(s.seen.find("User-Agent: Quillmoor-HealthCheck\r\n"), std::string::npos);
    EXPECT_EQ(s.seen.find("Accept:"), std::string::npos);

    lines.clear();
    r = D::health_probe(s.url(), "shop.test", "/", 2, 399, 200, say, FAST);   // empty range
    EXPECT_EQ(r, std::make_pair(false, std::string("HTTP 302")));
    EXPECT_EQ(lines, (std::vector<std::string>{"Health check shop.test/: HTTP 302 (try 1 of 2)",
                                                "Health check shop.test/: HTTP 302 (try 2 of 2)"}));
}

TEST(HealthProbe, SilentServerIsBoundedByTheTimeLimit) {
    Server s("");
    std::vector<std::string> lines;
    auto t0 = std::chrono::steady_clock::now();
    auto r = D::health_probe(s.url(), "shop.test", "/", 2, 200, 399,
                             [&](const std::string& l) { lines.push_back(l); }, FAST);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(r.first);
    EXPECT_NE(r.second.find("imed out"), std::string::npos) << r.second;
    EXPECT_LE(r.second.size(), 200u);
    EXPECT_GE(took, 2 * (0.5 + 0.05) - 0.05);
    EXPECT_LT(took, 5);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Health check shop.test/: " + r.second + " (try 2 of 2)");
}

TEST(HealthProbe, ClosedPortAndNoTries) {
    int port;
    {
        Server s(answer(200));
        port = s.port;
    }
    std::vector<std::string> lines;
    auto say = [&](const std::string& l) { lines.push_back(l); };
    auto r = D::health_probe("http://127.0.0.1:" + std::to_string(port) + "/", "h", "/", 1, 200, 399, say, FAST);
    EXPECT_FALSE(r.first);
    EXPECT_FALSE(r.second.empty());
    EXPECT_EQ(r.second.find("HTTP"), std::string::npos);
    EXPECT_EQ(lines.size(), 1u);
    lines.clear();
    EXPECT_EQ(D::health_probe("http://127.0.0.1:1/", "h", "/", -1, 200, 399, say, FAST),
              std::make_pair(false, std::string()));
    EXPECT_TRUE(lines.empty());
}

TEST(HealthProbe, EndlessHeadersEndTheTry) {
    // The client keeps every header line: without a cap of ours a try grew
    // root's memory until its time-out. Trailers come after the answer's
    // headers, where the try has ended.
    const D::HealthOpts slow{3, 0.05, 0};   // short: a build without the cap grows for these 3 s
    const std::string over = qm::common::HEADERS_TOO_LARGE;
    const std::tuple<std::string, std::string, std::pair<bool, std::string>> floods[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "T: v\r\n", {true, "HTTP 200"}},
        {"HTTP/1.1 200 OK\r\n", "X: y\r\n", {false, over}},
        {"", "HTTP/1.1 100 Continue\r\nX: y\r\n\r\n", {false, over}},
    };
    for (const auto& [head, unit, verdict] : floods) {
        Server s(head.empty() ? unit : head, unit);
        auto t0 = std::chrono::steady_clock::now();
        auto r = D::health_probe(s.url(), "shop.test", "/", 1, 200, 399, nullptr, slow);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r, verdict) << unit;
        EXPECT_LT(took, 2) << unit;
    }
}

TEST(HealthProbe, EndlessBodyEndsAtTheStatusLine) {
    // The verdict is the status line's: a page sending a body without end
    // once kept each try reading (and spinning) until its time limit.
    const D::HealthOpts real{15, 0.05, 0};
    const std::pair<std::string, std::string> pages[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", "x"},
        {"HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n", "10000\r\n" + std::string(65536, 'y') + "\r\n"},
        {"HTTP/1.1 200 OK\r\n\r\n", "z"},   // a body to the connection's end
    };
    const bool healthy[] = {true, false, true};
    for (size_t i = 0; i < std::size(pages); ++i) {
        Server s(pages[i].first, pages[i].second);
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        auto t0 = std::chrono::steady_clock::now();
        auto r = D::health_probe(s.url(), "shop.test", "/", 1, 200, 399, nullptr, real);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ::getrusage(RUSAGE_THREAD, &after);
        auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        double cpu = secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) - secs(before.ru_stime);
        EXPECT_EQ(r.first, healthy[i]) << pages[i].first;
        EXPECT_EQ(r.second, healthy[i] ? "HTTP 200" : "HTTP 503");
        EXPECT_LT(took, 2) << pages[i].first;
        EXPECT_LT(cpu, 1) << pages[i].first;
    }
}


TEST(HealthProbe, AnswerEndsAtItsHeaders) {
    // A complete answer is judged by its status whatever follows its headers:
    // a body that stalls, breaks off, is reset or malformed once failed the try
    // (or held it to its time limit) unless one body byte came first. A status
    // line without its headers' end is no answer.
    const D::HealthOpts o{3, 0, 0};
    auto send = [](int c, const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    auto reset = [](int c) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    };
    const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const struct {
        const char* name;
        std::function<void(int)> page;
        bool ok;
        const char* why;   // the verdict's text, or a piece of the error's
    } cases[] = {
        {"body stalls", [&](int c) { send(c, sized); ::sleep(4); }, true, "HTTP 200"},
        {"body breaks off", [&](int c) { send(c, sized); ::usleep(100000); }, true, "HTTP 200"},
        {"reset after the headers", [&](int c) { send(c, sized); ::usleep(100000); reset(c); }, true, "HTTP 200"},
        {"malformed chunk", [&](int c) { send(c, "HTTP/1.1 503 X\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n"); },
         false, "HTTP 503"},
        {"reset after the status line", [&](int c) { send(c, "HTTP/1.1 200 OK\r\n"); ::usleep(100000); reset(c); },
         false, "reset"},
        {"status line without end", [&](int c) { send(c, "HTTP/1.1 200 " + std::string(1 << 20, 'x')); ::sleep(1); },
         false, ""},
    };
    for (const auto& k : cases) {
        RawServer s(k.page);
        auto t0 = std::chrono::steady_clock::now();
        auto r = D::health_probe(s.url(), "shop.test", "/", 1, 200, 399, nullptr, o);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.first, k.ok) << k.name;
        if (std::string(k.why).rfind("HTTP", 0) == 0) {
            EXPECT_EQ(r.second, k.why) << k.name;
        } else {
            EXPECT_NE(r.second.find(k.why), std::string::npos) << k.name << ": " << r.second;
            EXPECT_NE(r.second.rfind("HTTP", 0), 0u) << k.name << ": " << r.second;
        }
        EXPECT_LT(took, 2) << k.name;
    }
}
