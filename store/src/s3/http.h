// The HTTP client of the S3 backend over libcurl: one agent per backend keeps a pool of
// kept-alive connections and is shared by all threads; requests go out exactly as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "s3/result.h"
#include "s3/sign.h"

namespace zarn_store::s3 {

struct HttpRequest {
    std::string method;  // GET, HEAD, PUT, POST, DELETE
    std::string url;
    std::string host;  // sent as the Host header exactly as signed; empty: from the URL
    Pairs headers;     // in order, after Host
    const uint8_t* body = nullptr;
    size_t body_len = 0;
    bool send_body = false;  // PUT and POST
    size_t max_body = 0;     // a longer reply body (after decoding) fails the request
};

struct HttpReply {
    uint16_t status = 0;
    Pairs headers;  // in order, names in lower case; values that are not tab or visible ASCII are ""
    std::vector<uint8_t> body;
};

struct AgentOptions {
    std::string user_agent;  // empty: none
    long connect_timeout_ms = 0;
    long expect_100_timeout_ms = 0;
    long total_timeout_ms = 0;  // 0: no bound on the whole request
    long idle_timeout_s = 0;    // abandon a transfer that moves no byte for this long; 0: never
    bool use_proxy = true;      // proxies from the environment
    std::string ca_file;        // tests only: a trust anchor in place of the system's
};

// Failures come back as errors of kind other whose message is the client's text, except a reply
// body longer than asked for, of kind invalid data; every status is a reply. Redirects are never followed, certificates and host names always verified.
class Agent {
public:
    explicit Agent(AgentOptions options);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    Result<HttpReply> perform(const HttpRequest& request);

private:
    void* take();
    void give_back(void* handle);

    AgentOptions options_;
    std::mutex mutex_;
    std::vector<void*> idle_;  // CURL easy handles, each holding its kept-alive connections
};

}  // namespace zarn_store::s3
