// The credentials chain and its cache; the two endpoint sources speak plain HTTP to
// link-local services through a short-lived client that uses no proxy and follows no redirect.
#include "s3/credentials.h"

#include "s3/clock.h"
#include "s3/http.h"
#include "s3/location.h"

namespace zarn_store::s3 {
namespace {

// The agent fails any reply whose body is longer than this, with an error of kind invalid data.
constexpr size_t kDocumentCap = 64 * 1024;
constexpr const char* kNoCredentials =
    "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, a profile in ~/.aws/credentials, or run "
    "on an instance with a role";
constexpr const char* kRolePath = "/latest/meta-data/iam/security-credentials/";

// Takes an optional sign and then one or more decimal digits. An empty view, a lone sign or any
// other character gives no value.
std::optional<int64_t> signed_field(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

// A GET or PUT of the credentials client whose body must be text.
Result<std::string> fetch(Agent& agent, const std::string& method, const std::string& url, Pairs headers) {
    HttpRequest rq;
    rq.method = method;
    rq.url = url;
    rq.headers = std::move(headers);
    // The token request is the only PUT. It has a null body of length 0, which the agent sends as
    // an empty body. The reply status is not examined here.
    rq.send_body = method == "PUT";
    rq.max_body = kDocumentCap;
    Result<HttpReply> r = agent.perform(rq);
    if (!r) return r.error();
    std::string text(r->body.begin(), r->body.end());
    if (!valid_utf8(text)) return other("reply body is not valid UTF-8");
    return text;
}

bool safe_role_name(std::string_view name) {
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("+=,.@_-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// A value with a line break or a NUL would end its header line early and let the rest of it
// stand as a header of its own.
bool header_safe(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The credentials of a source, refused whole when any value could not go into a header.
Result<Credentials> checked(Credentials c, std::string_view source) {
    // A session token that is absent needs no check. Any unsafe value rejects the whole set, not
    // just that field.
    if (header_safe(c.access_key_id) && header_safe(c.secret_access_key) &&
        (!c.session_token || header_safe(*c.session_token)))
        return c;
    return other(cat({source, ": a credential holds a line break or a NUL"}));
}

Result<Credentials> from_document(const std::string& doc, std::string_view source) {
    std::optional<std::string> id = json_string(doc, "AccessKeyId");
    std::optional<std::string> secret = json_string(doc, "SecretAccessKey");
    std::optional<std::string> token = json_string(doc, "Token");
    // All three keys are required, so a document with no Token is refused even though Credentials
    // allows one to be missing.
    if (!id || !secret || !token) return other("instance role: credentials document without keys");
    int64_t life = lifetime_seconds(json_string(doc, "Expiration"), wall_seconds());
    // The wall-clock lifetime becomes a point on the monotonic clock. kMaxLifetime caps it, so
    // this sum stays in range.
    return checked(Credentials{*id, *secret, *token, std::chrono::steady_clock::now() + std::chrono::seconds(life)},
                   source);
}

Result<Credentials> from_endpoints(const CredentialEndpoints& endpoints) {
    AgentOptions options;
    // A 2-second bound on each whole request keeps a host with no such service from stalling the
    // chain. Skipping proxies keeps the link-local addresses from being sent to a proxy from the
    // environment.
    options.total_timeout_ms = 2000;
    options.use_proxy = false;
    Agent agent(options);

    // When this variable is set, the container endpoint is the only source tried, and any failure
    // there ends the chain without trying instance metadata.
    if (std::optional<std::string> relative = env_var("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
        // Anything else would let the variable pick another host.
        if (relative->empty() || relative->front() != '/')
            return other("container credentials: the relative URI must begin with \"/\"");
        Result<std::string> doc = fetch(agent, "GET", cat({endpoints.container, *relative}), {});
        if (!doc) return other(cat({"container credentials: ", doc.error().message()}));
        return from_document(*doc, "container credentials");
    }

    // A failed token request gives the general no-credentials message rather than the client's
    // text, since a host without a metadata service ends up here.
    Result<std::string> token =
        fetch(agent, "PUT", cat({endpoints.metadata, "/latest/api/token"}), {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}});
    // A token that would split its header line is no token.
    if (!token || !header_safe(*token)) return other(kNoCredentials);
    Pairs auth = {{"x-aws-ec2-metadata-token", *token}};

    Result<std::string> roles = fetch(agent, "GET", cat({endpoints.metadata, kRolePath}), auth);
    if (!roles) return other(cat({"instance role: ", roles.error().message()}));
    std::string_view first = *roles;
    // With no newline, find gives npos and substr keeps the whole text, so a one-line listing
    // works as is.
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    size_t b = first.find_first_not_of(" \t\n\r\f\v"), e = first.find_last_not_of(" \t\n\r\f\v");
    // b is npos only when the line is all blanks, and then the role is empty. Otherwise e is valid
    // too, because a non-blank character exists.
    std::string role = b == std::string_view::npos ? std::string() : std::string(first.substr(b, e - b + 1));
    if (!safe_role_name(role)) return other("instance role: the role name holds characters a role cannot have");

    Result<std::string> doc = fetch(agent, "GET", cat({endpoints.metadata, kRolePath, role}), auth);
    if (!doc) return other(cat({"instance role ", role, ": ", doc.error().message()}));
    return from_document(*doc, "instance role");
}

}  // namespace

// Takes the first occurrence of the quoted key anywhere in the text, then returns the bytes
// between the next two quotes after the colon, with no unescaping.
std::optional<std::string> json_string(std::string_view text, std::string_view key) {
    std::string quoted = cat({"\"", key, "\""});
    size_t at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    size_t colon = text.find(':', at + quoted.size());
    if (colon == std::string_view::npos) return std::nullopt;
    size_t open = text.find('"', colon + 1);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(open + 1, close - open - 1));
}

int64_t lifetime_seconds(const std::optional<std::string>& expiration, int64_t now) {
    // Values shorter than 19 characters cannot hold all six fields. The fields are read at fixed
    // offsets, and the separator characters between them are not checked.
    if (!expiration || expiration->size() < 19) return kDefaultLifetime;
    std::string_view v = *expiration;
    std::optional<int64_t> f[6] = {signed_field(v.substr(0, 4)),  signed_field(v.substr(5, 2)),
                                   signed_field(v.substr(8, 2)),  signed_field(v.substr(11, 2)),
                                   signed_field(v.substr(14, 2)), signed_field(v.substr(17, 2))};
    for (const auto& x : f)
        if (!x) return kDefaultLifetime;
    // A clock before 1970 gives no usable difference, so the default lifetime applies.
    if (now < 0) return kDefaultLifetime;
    int64_t at = days_from_civil(*f[0], *f[1], *f[2]) * 86400 + *f[3] * 3600 + *f[4] * 60 + *f[5];
    int64_t life = at - now;
    // When at - now is 900 the result is 900. When it is 10^9 the result is 31622400
    // (kMaxLifetime). A past expiry gives 0, so the next get() already finds the credentials
    // inside the refresh margin and resolves again.
    if (life < 0) return 0;
    return life < kMaxLifetime ? life : kMaxLifetime;
}

Result<Credentials> resolve_credentials(const CredentialEndpoints& endpoints) {
    std::optional<std::string> id = env_var("AWS_ACCESS_KEY_ID");
    std::optional<std::string> secret = env_var("AWS_SECRET_ACCESS_KEY");
    if (id && secret) {
        std::optional<std::string> token = env_var("AWS_SESSION_TOKEN");
        // An empty AWS_SESSION_TOKEN counts as unset. Credentials from the environment have no
        // expiry, so they stay cached until clear().
        if (token && token->empty()) token.reset();
        return checked(Credentials{*id, *secret, token, std::nullopt}, "environment credentials");
    }
    // When the file exists but lacks either key for the profile, the chain falls through to the
    // endpoints.
    if (std::optional<std::string> file = home_file("AWS_SHARED_CREDENTIALS_FILE", "credentials")) {
        std::string profile = profile_name();
        std::optional<std::string> fid = ini_value(*file, profile, "aws_access_key_id");
        std::optional<std::string> fsecret = ini_value(*file, profile, "aws_secret_access_key");
        if (fid && fsecret)
            return checked(Credentials{*fid, *fsecret, ini_value(*file, profile, "aws_session_token"), std::nullopt},
                           "shared credentials file");
    }
    return from_endpoints(endpoints);
}

Result<Credentials> CredentialCache::get() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Credentials with no expiry are always served from the cache. With an expiry they are served
    // only while they outlive now plus 300 seconds, so ones with 200 seconds left are resolved
    // again.
    if (cached_ && (!cached_->expires_at ||
                    *cached_->expires_at > std::chrono::steady_clock::now() + std::chrono::seconds(kRefreshMargin)))
        return *cached_;
    Result<Credentials> fresh = resolve_credentials(endpoints_);
    // A failed resolution leaves the old entry in place and returns the error. The next call tries
    // again.
    if (fresh) cached_ = fresh.value();
    return fresh;
}

void CredentialCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    cached_.reset();
}

void CredentialCache::put(Credentials c) {
    std::lock_guard<std::mutex> lock(mutex_);
    cached_ = std::move(c);
}

}  // namespace zarn_store::s3
