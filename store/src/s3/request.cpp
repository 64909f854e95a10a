// Signing, sending and the retry policy of S3 requests, and the readers of their replies.
#include "s3/backend.h"

#include <chrono>
#include <thread>

#include "s3/clock.h"
#include "s3/location.h"

namespace zarn_store::s3 {
namespace {

// Non-overlapping matches from left to right. Replaced text is not searched again, so "&amp;lt;"
// with "&amp;"→"&" gives "&lt;". `from` must not be empty, or the loop never advances.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
        out.append(s, pos, at - pos);
        out.append(to);
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// Server errors and throttling are retried; every other status goes back to the caller.
bool retried_status(uint16_t s) { return s == 500 || s == 502 || s == 503 || s == 504 || s == 429; }

}  // namespace

// ASCII case-insensitive name match; the first header with the name wins.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; ++i) {
            auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            same = fold(n[i]) == fold(name[i]);
        }
        if (same) return v;
    }
    return std::nullopt;
}

// The text between the first <tag> and the next </tag>. An element with attributes does not match.
// "&amp;" is decoded last, so "&amp;lt;" becomes "&lt;", not "<".
std::optional<std::string> xml_text(std::span<const uint8_t> body, std::string_view tag) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (!valid_utf8(text)) return std::nullopt;
    std::string open = cat({"<", tag, ">"});
    size_t at = text.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + open.size();
    size_t end = text.find(cat({"</", tag, ">"}), start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string s(text.substr(start, end - start));
    replace_all(s, "&lt;", "<");
    replace_all(s, "&gt;", ">");
    replace_all(s, "&quot;", "\"");
    replace_all(s, "&apos;", "'");
    replace_all(s, "&amp;", "&");
    return s;
}

// One signed attempt. The address, canonical query, payload hash and time are computed once. They
// feed both the signature and the URL, so what is sent matches what was signed.
Result<Response> S3Backend::send(std::string_view method, std::string_view key, const Pairs& query,
                                 const Pairs& extra_headers, std::span<const uint8_t> body,
                                 const Credentials& credentials, size_t max_body) {
    Address a = address(bucket_, endpoint_, region(), full_key(prefix_, key));
    std::string cq = canonical_query(query);
    std::string payload = hex(sha256(body.data(), body.size()));
    std::string time = amz_time(wall_seconds());
    std::string scope_region = region();
    Signature sig = sign_request({method, a.host, a.path, cq, payload, time, scope_region, credentials.access_key_id,
                                  credentials.secret_access_key, &credentials.session_token});

    HttpRequest rq;
    rq.method = std::string(method);
    rq.url = cat({a.scheme, "://", a.host, a.path, cq.empty() ? "" : "?", cq});
    rq.host = a.host;
    // Only PUT and POST carry a body, and they ask the server to confirm with 100-continue before
    // it is sent.
    rq.send_body = method == "PUT" || method == "POST";
    if (rq.send_body) rq.headers.emplace_back("expect", "100-continue");
    for (auto& h : sig.signed_headers)
        if (h.first != "host") rq.headers.push_back(std::move(h));
    if (!rq.send_body) rq.headers.insert(rq.headers.end(), extra_headers.begin(), extra_headers.end());
    rq.headers.emplace_back("authorization", std::move(sig.authorization));
    if (rq.send_body) {
        rq.body = body.data();
        rq.body_len = body.size();
    }
    // A HEAD reply has no body, so none is accepted whatever the caller passed.
    rq.max_body = method == "HEAD" ? 0 : max_body;

    Result<HttpReply> r = agent_.perform(rq);
    // The error keeps its kind, so request_with can still tell an over-long body (InvalidData)
    // from other failures.
    if (!r) return Error(r.error().kind(), cat({"S3 ", rq.method, " ", a.host, a.path, ": ", r.error().message()}));
    return Response{r->status, std::move(r->headers), std::move(r->body)};
}

// Up to four attempts, with pauses of 200, 400 and 800 ms before the second, third and fourth.
// Credentials are fetched on each attempt, so cleared ones are renewed. Failures, retried
// statuses, an expired token and a region change all use up an attempt.
Result<Response> S3Backend::request_with(std::string_view method, std::string_view key, const Pairs& query,
                                         std::span<const uint8_t> body, const Pairs& extra_headers,
                                         size_t max_body) {
    auto pause = std::chrono::milliseconds(200);
    bool switched = false;
    std::string last;
    constexpr int kAttempts = 4;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(pause);
            pause *= 2;
        }
        Result<Credentials> credentials = credentials_.get();
        if (!credentials) return credentials.error();
        Result<Response> r = send(method, key, query, extra_headers, body, credentials.value(), max_body);
        if (!r) {
            // A reply body longer than allowed would be as long again: it is not asked for twice.
            if (r.error().kind() == ErrorKind::InvalidData) return r;
            last = r.error().message();
            continue;
        }
        const Response& reply = r.value();
        // 301 and 400 replies may name the bucket's region. It is taken at most once per call, and
        // only when it differs from the shared region_, which later calls then use too.
        bool may_switch = reply.status == 301 || reply.status == 400;
        std::optional<std::string> candidate = reply.header("x-amz-bucket-region");
        if (!candidate && may_switch) candidate = xml_text(reply.body, "Region");
        // A region from a reply becomes part of a host name: only a plain name is taken.
        if (candidate && may_switch && !switched && valid_region(*candidate)) {
            std::lock_guard<std::mutex> lock(region_mutex_);
            if (*candidate != region_) {
                region_ = *candidate;
                switched = true;
                continue;
            }
        }
        if (reply.status == 403 && xml_text(reply.body, "Code") == std::optional<std::string>("ExpiredToken")) {
            // Clearing the cached credentials makes the next get() obtain new ones.
            credentials_.clear();
            last = "ExpiredToken";
            continue;
        }
        if (retried_status(reply.status)) {
            last = cat({std::to_string(reply.status), " ", xml_text(reply.body, "Code").value_or("")});
            continue;
        }
        // Any other status, including 404 and 403, is the caller's to judge.
        return r;
    }
    std::string key_text = prefix_.empty() ? std::string(key) : cat({prefix_, "/", key});
    return other(cat({"S3 ", method, " ", key_text, ": gave up after ", std::to_string(kAttempts), " attempts (",
                      last, ")"}));
}

}  // namespace zarn_store::s3
