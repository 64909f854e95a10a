// libcurl under the S3 backend. curl adds headers and rewrites paths of its own unless told not
// to: Host is set to the signed value, Accept and Content-Type are suppressed and the path is
// sent as is, so the service sees exactly the request that was signed.
#include "s3/http.h"

#include <curl/curl.h>

#include <new>
#include <string_view>

#include "error.h"

namespace zarn_store::s3 {
namespace {

// Handles returned beyond this many are cleaned up rather than pooled.
constexpr size_t kIdleHandles = 32;

void global_init() {
    static std::once_flag once;
    // call_once lets Agents built on several threads at once run curl's global setup a single
    // time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by the header and body callbacks through curl's user pointer. The flags record why a
// callback returned 0, since curl then reports only a generic write error.
struct Transfer {
    HttpReply reply;
    size_t max_body = 0;
    bool too_long = false;
    bool no_memory = false;
};

bool visible(std::string_view v) {
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        // Tab is allowed. Control bytes, DEL and all bytes above 126 make the whole value
        // unusable, and on_header stores it as "".
        if (u != '\t' && (u < 32 || u > 126)) return false;
    }
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Every status line starts a new reply (an interim 100 Continue, for one): keep the last.
    if (line.substr(0, 5) == "HTTP/") {
        t->reply.headers.clear();
        return len;
    }
    size_t colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped.
    if (colon == std::string_view::npos) return len;
    std::string name(line.substr(0, colon));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    try {
        t->reply.headers.emplace_back(std::move(name), visible(value) ? std::string(value) : std::string());
    } catch (const std::bad_alloc&) {
        t->no_memory = true;
        // Returning fewer bytes than received makes curl abort the transfer.
        return 0;
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    std::vector<uint8_t>& body = t->reply.body;
    // body.size() never exceeds max_body, so the subtraction cannot wrap. With max_body 65536,
    // 65000 bytes held and a 600-byte chunk, 600 > 536 fails the transfer, and a max_body of 0
    // fails any non-empty body.
    if (len > t->max_body - body.size()) {
        t->too_long = true;
        return 0;
    }
    try {
        body.insert(body.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
    } catch (const std::bad_alloc&) {
        t->no_memory = true;
        return 0;
    }
    return len;
}

}  // namespace

Agent::Agent(AgentOptions options) : options_(std::move(options)) { global_init(); }

Agent::~Agent() {
    for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Agent::take() {
    {
        // The lock covers only the pool. A new handle is created outside it, and creation gives
        // null when curl cannot make one.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            void* h = idle_.back();
            idle_.pop_back();
            return h;
        }
    }
    return curl_easy_init();
}

void Agent::give_back(void* handle) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < kIdleHandles) {
            idle_.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<HttpReply> Agent::perform(const HttpRequest& rq) {
    auto* h = static_cast<CURL*>(take());
    if (h == nullptr) return other("cannot create an HTTP transfer");
    // A reset keeps the handle's live connections, so the pool survives it.
    curl_easy_reset(h);

    // Starting the buffer empty lets the error path tell whether curl wrote a message or the code
    // must be turned into text.
    char errbuf[CURL_ERROR_SIZE] = "";
    Transfer t;
    t.max_body = rq.max_body;
    curl_slist* headers = nullptr;
    bool list_ok = true;
    // A failed append keeps the old list so it can still be freed. The transfer is then skipped
    // and reported as out of memory.
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers, line.c_str());
        if (next == nullptr) list_ok = false;
        else headers = next;
    };
    if (!rq.host.empty()) add(cat({"Host: ", rq.host}));
    // In curl's header syntax, "Name;" sends a header with an empty value, while "Name:" would
    // remove it, as done for Accept and Content-Type next.
    for (const auto& [name, value] : rq.headers) add(value.empty() ? cat({name, ";"}) : cat({name, ": ", value}));
    add("Accept:");
    if (rq.send_body) add("Content-Type:");

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only http and https URLs are allowed, and a 3xx reply is returned as a reply rather than
    // followed.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // gzip replies are decoded before on_body sees them, so max_body bounds the decoded size.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    if (options_.expect_100_timeout_ms > 0)
        curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, options_.expect_100_timeout_ms);
    if (options_.total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
    if (options_.idle_timeout_s > 0) {
        // A transfer slower than 1 byte per second for idle_timeout_s seconds is aborted.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options_.idle_timeout_s);
    }
    if (!options_.use_proxy) {
        // An empty proxy together with a no-proxy list of "*" overrides any proxy settings in the
        // environment.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    // A null POSTFIELDS would make curl fetch the body through its read callback, so an empty body
    // points at this static buffer.
    static const char kEmpty[] = "";
    if (rq.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (rq.send_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body_len));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, rq.body_len > 0 ? static_cast<const void*>(rq.body) : kEmpty);
        // POST sets up the body upload, and the custom request then replaces the method name, for
        // example with PUT.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    } else if (rq.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    CURLcode rc = list_ok ? curl_easy_perform(h) : CURLE_OUT_OF_MEMORY;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle goes back to the pool, so it must not keep pointers to this stack buffer or to
    // the list freed next.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    give_back(h);

    // These flags are checked before rc because a callback abort makes rc a plain write error.
    if (t.too_long)
        return Error(ErrorKind::InvalidData, cat({"reply body longer than ", std::to_string(rq.max_body), " bytes"}));
    if (t.no_memory) return other("out of memory for the reply");
    if (rc != CURLE_OK) return other(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    t.reply.status = static_cast<uint16_t>(status);
    return std::move(t.reply);
}

}  // namespace zarn_store::s3
