// Test helpers of the S3 backend: a scripted HTTP/1.1 server on loopback and a guard that
// gives each test a clean environment in which nothing can leave the machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "s3/backend.h"

namespace zarn_store::s3::testing {

using Clock = std::chrono::steady_clock;

// Every variable the backend reads, cleared for the test and restored after it; proxies are
// switched off for loopback.
class EnvGuard {
public:
    // Each listed variable that is set is recorded, then every one is removed, so nothing from the
    // developer's shell reaches the backend. Only after that are the proxy exclusions set and HOME
    // pointed at a directory that does not exist.
    EnvGuard() {
        for (const char* n : kNames) {
            const char* v = std::getenv(n);
            if (v != nullptr) saved_[n] = v;
            ::unsetenv(n);
        }
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("HOME", "/nonexistent-zarn-home", 1);
    }
    // Restores by the same list. A variable that was absent at construction is unset again, even
    // if a test set it. One that was present gets its old value back, including the three the
    // constructor overwrote.
    ~EnvGuard() {
        for (const char* n : kNames) {
            auto it = saved_.find(n);
            if (it == saved_.end()) ::unsetenv(n);
            else ::setenv(n, it->second.c_str(), 1);
        }
    }
    // Both change the process environment at once; the destructor undoes this only for names in
    // kNames.
    static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    static void unset(const char* name) { ::unsetenv(name); }

private:
    // Both spellings of each proxy variable are listed, so whichever form the shell had is saved,
    // cleared and restored.
    static constexpr const char* kNames[] = {
        "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE",
        "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
        "AWS_SESSION_TOKEN", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "HOME", "NO_PROXY", "no_proxy",
        "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    // Holds only the names that were set at construction; a name missing here means unset on
    // restore.
    std::map<std::string, std::string> saved_;
};

// Settings whose credential services are a closed loopback port unless a test points them at
// a fake server: the link-local defaults are never contacted.
inline Settings loopback_settings() {
    Settings s;
    s.credentials.container = "http://127.0.0.1:9";
    s.credentials.metadata = "http://127.0.0.1:9";
    return s;
}

// Peak resident memory of this process so far, in bytes.
inline uint64_t peak_rss() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is reported in kilobytes on Linux, hence the factor: 2048 becomes 2097152 bytes.
    return static_cast<uint64_t>(u.ru_maxrss) * 1024;
}

// Reproducible bytes that do not compress.
inline std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    // Each Mersenne Twister draw supplies four bytes, lowest byte first. The inner bound stops at
    // n, so for n = 6 the second draw gives only its two low bytes. The same seed always yields
    // the same bytes.
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = rng();
        for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

// Views the string's bytes without copying; the view is valid only while the string lives
// unchanged.
inline std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One request as the server parsed it; seen() returns these in the order their bodies finished
// arriving, across all connections.
struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    Pairs headers;       // names in lower case
    std::string body;  // in the log only up to kLoggedBody bytes; handlers see all of it
    // Keeps the Content-Length even when the logged body is dropped for exceeding kLoggedBody, so
    // the size of a large upload can still be checked.
    size_t body_size = 0;
    // headers_at is taken when the blank line ends the head and body_at once all Content-Length
    // bytes are in; the gap shows how long the client took to send the body, for example after or
    // without a 100 Continue.
    Clock::time_point headers_at;
    Clock::time_point body_at;

    // Returns the first match by exact comparison, so the name must be given in lower case.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

struct Reply {
    // Goes into the status line unchanged, always followed by the reason phrase "Scripted".
    int status = 200;
    // Written as given; if none is named Content-Length in either of the two checked spellings,
    // one with the body's size is added.
    Pairs headers;
    std::string body;
    int stall_ms = 0;  // send the head and one body byte, then go silent this long and close
};

// Builds a reply that never stalls; the arguments come in the order status, body, headers, unlike
// the struct.
inline Reply reply(int status, std::string body = {}, Pairs headers = {}) {
    return Reply{status, std::move(headers), std::move(body), 0};
}

class FakeServer {
public:
    // 1 MiB; a larger body is logged as an empty string.
    static constexpr size_t kLoggedBody = 1u << 20;
    using Handler = std::function<Reply(const Seen&)>;

    // Port 0 lets the kernel choose a free loopback port, which getsockname reads back. A failing
    // bind or listen aborts the whole test binary. The acceptor starts last, once port_ is known.
    FakeServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
            std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // Order matters: stop_ ends accept_loop within one 50 ms poll, so fds_ and workers_ stop
    // growing. Shutting every connection down makes blocked recv calls return and workers exit;
    // stalling workers also watch stop_. Only then are workers joined.
    ~FakeServer() {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        // Closed only here, so that no descriptor number is reused while a worker may touch it.
        for (int fd : fds_) ::close(fd);
        ::close(listen_fd_);
    }

    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Replies in order; once they run out, the handler (if any) answers, else 500.
    void script(std::vector<Reply> replies) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& r : replies) queue_.push_back(std::move(r));
    }
    // Replaces any earlier handler. It is called without the lock held and may run on several
    // worker threads at once.
    void handle(Handler h) {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(h);
    }
    // Whether to answer "Expect: 100-continue" with an interim reply.
    void send_continue(bool on) { continue_ = on; }

    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    // Polls with a 50 ms timeout rather than blocking in accept, so stop_ is rechecked. Each
    // connection gets its own worker thread, and its descriptor is recorded under the lock for the
    // destructor.
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            fds_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // send may write fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // a failed send instead of SIGPIPE.
    static bool send_all(int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    // Serves every request of one keep-alive connection in turn; buf carries bytes read past the
    // current request over to the next one.
    void serve(int fd) {
        std::string buf;
        char chunk[65536];
        for (;;) {
            size_t end;
            // On EOF or error the socket is shut down and the worker ends; the descriptor stays
            // open until the destructor closes it.
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
                if (k <= 0) return ::shutdown(fd, SHUT_RDWR), void();
                buf.append(chunk, static_cast<size_t>(k));
            }
            Seen s;
            s.headers_at = Clock::now();
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t line_end = head.find("\r\n");
            std::string request_line = head.substr(0, line_end);
            // Splits at the first and last space: "GET /b/k?x=1 HTTP/1.1" gives method GET and
            // target /b/k?x=1.
            size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
            s.method = request_line.substr(0, sp1);
            s.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            size_t content_length = 0;
            bool expect = false;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(pos, e - pos);
                pos = e + 2;
                size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                // Names are lower-cased; leading spaces are stripped from values but trailing ones
                // are kept.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                size_t v = line.find_first_not_of(' ', colon + 1);
                std::string value = v == std::string::npos ? "" : line.substr(v);
                if (name == "content-length") content_length = std::stoul(value);
                if (name == "expect" && value == "100-continue") expect = true;
                s.headers.emplace_back(name, value);
            }
            // The interim reply goes out only for a non-empty body the client announced with
            // Expect. With send_continue(false) the server just waits for the body.
            if (expect && content_length > 0 && continue_) {
                const char* c = "HTTP/1.1 100 Continue\r\n\r\n";
                send_all(fd, c, std::strlen(c));
            }
            // The body is framed only by Content-Length; a request without that header has an
            // empty body.
            while (buf.size() < content_length) {
                ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
                if (k <= 0) return ::shutdown(fd, SHUT_RDWR), void();
                buf.append(chunk, static_cast<size_t>(k));
            }
            s.body = buf.substr(0, content_length);
            s.body_size = content_length;
            buf.erase(0, content_length);
            s.body_at = Clock::now();

            Reply r;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The log entry is added before a reply is chosen. An oversized body is logged
                // empty, but the handler still receives the full s.
                seen_.push_back(Seen{s.method, s.target, s.headers, s.body.size() > kLoggedBody ? std::string() : s.body,
                                     s.body_size, s.headers_at, s.body_at});
                if (!queue_.empty()) {
                    r = std::move(queue_.front());
                    queue_.pop_front();
                } else if (handler_) {
                    // Copied so that handle() can replace handler_ concurrently while this call
                    // runs unlocked.
                    Handler h = handler_;
                    lock.unlock();
                    r = h(s);
                } else {
                    r = reply(500);
                }
            }
            std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\n";
            bool has_length = false;
            for (const auto& [n, v] : r.headers) {
                out += n + ": " + v + "\r\n";
                if (n == "Content-Length" || n == "content-length") has_length = true;
            }
            if (!has_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
            out += "\r\n";
            // The head announces the full length but carries only the first body byte, so the
            // client sees a truncated body. Sleeping in 20 ms steps lets the destructor cut the
            // stall short.
            if (r.stall_ms > 0) {
                out += r.body.substr(0, 1);
                send_all(fd, out.data(), out.size());
                auto until = Clock::now() + std::chrono::milliseconds(r.stall_ms);
                while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return ::shutdown(fd, SHUT_RDWR), void();
            }
            // HEAD replies keep the body's Content-Length but send no body bytes.
            if (s.method != "HEAD") out += r.body;
            if (!send_all(fd, out.data(), out.size())) return ::shutdown(fd, SHUT_RDWR), void();
        }
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> continue_{true};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    // Every accepted descriptor, closed only by the destructor.
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
    std::deque<Reply> queue_;
    Handler handler_;
    std::vector<Seen> seen_;
};

}  // namespace zarn_store::s3::testing
