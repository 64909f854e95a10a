// The s3:// location, endpoint, region and shared-file reading of the S3 backend.
#include "s3/location.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zarn_store::s3 {
namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool looks_like_ipv4(std::string_view s) {
    int parts = 0;
    size_t i = 0;
    // Splits on dots. After the last part, i moves past the end. A trailing dot leaves an empty
    // part and fails.
    while (i <= s.size()) {
        size_t j = s.find('.', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view p = s.substr(i, j - i);
        if (p.empty() || p.size() > 3) return false;
        for (char c : p)
            if (c < '0' || c > '9') return false;
        ++parts;
        i = j + 1;
    }
    return parts == 4;
}

// host[:port] or [v6]:port and nothing else: no path, query, user information or blank.
bool bare_host_port(std::string_view s) {
    std::string_view name = s, port;
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos) return false;
        name = s.substr(1, close - 1);
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        // With brackets, anything after "]" must be ":" and a non-empty port. Inside the brackets
        // only hex digits, colons and dots are allowed.
        port = rest.empty() ? rest : rest.substr(1);
        if (!rest.empty() && port.empty()) return false;
        for (char c : name)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    } else {
        // Without brackets, everything after the first colon is the port, so "a:b:c" has port
        // "b:c" and fails the digit check.
        size_t colon = s.find(':');
        if (colon != std::string_view::npos) {
            name = s.substr(0, colon);
            port = s.substr(colon + 1);
            if (port.empty()) return false;
        }
        for (char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    }
    // "[]:80" and ":80" fail on the empty name. A port may be one to five digits.
    if (name.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

Error invalid_input(std::string_view text) { return Error::invalid_input(cat({"expected ", text})); }

}  // namespace

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    // A value that is not valid UTF-8 acts as if the variable were unset. An empty value stays a
    // value.
    if (!valid_utf8(s)) return std::nullopt;
    return s;
}

bool valid_bucket_name(std::string_view b) {
    // "." and ".." are refused even though their characters are allowed.
    if (b.empty() || b.size() > 255 || b == "." || b == "..") return false;
    for (char c : b)
        if (!is_lower_or_digit(c) && !(c >= 'A' && c <= 'Z') && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// Stricter than valid_bucket_name: 3 to 63 characters, lowercase letters, digits, dots and hyphens
// only, a letter or digit at both ends, no "..", and not shaped like an IPv4 address.
bool dns_bucket_name(std::string_view b) {
    if (b.size() < 3 || b.size() > 63) return false;
    if (!is_lower_or_digit(b.front()) || !is_lower_or_digit(b.back())) return false;
    for (char c : b)
        if (!is_lower_or_digit(c) && c != '.' && c != '-') return false;
    if (b.find("..") != std::string_view::npos) return false;
    return !looks_like_ipv4(b);
}

bool valid_region(std::string_view r) {
    if (r.empty()) return false;
    for (char c : r)
        if (!is_lower_or_digit(c) && c != '-') return false;
    return true;
}

Result<Location> parse_location(std::string_view url) {
    if (url.size() < 5 || url.substr(0, 5) != "s3://") return invalid_input("an s3:// url");
    std::string_view rest = url.substr(5);
    size_t slash = rest.find('/');
    std::string_view bucket = rest.substr(0, slash);
    std::string_view prefix = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (bucket.empty()) return invalid_input("an s3:// url with a bucket");
    if (!valid_bucket_name(bucket)) return invalid_input("an s3:// url with a valid bucket name");
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    return Location{std::string(bucket), std::string(prefix)};
}

Result<std::optional<std::string>> endpoint_from_env() {
    std::optional<std::string> e = env_var("AWS_ENDPOINT_URL_S3");
    // The S3-specific variable wins over the general one.
    if (!e) e = env_var("AWS_ENDPOINT_URL");
    if (!e) return std::optional<std::string>{};
    while (!e->empty() && e->back() == '/') e->pop_back();
    std::string_view host = *e;
    size_t sep = host.find("://");
    if (sep != std::string_view::npos) {
        std::string_view scheme = host.substr(0, sep);
        if (scheme != "http" && scheme != "https") return invalid_input("an http:// or https:// S3 endpoint");
        host = host.substr(sep + 3);
    }
    if (!bare_host_port(host)) return invalid_input("an S3 endpoint of the form [http[s]://]host[:port]");
    return e;
}

std::string profile_name() {
    std::optional<std::string> p = env_var("AWS_PROFILE");
    return p ? *p : std::string("default");
}

std::optional<std::string> home_file(const char* variable, const char* name) {
    std::string path;
    // The named variable overrides the HOME-based path. A file that is missing, fails to read or
    // is not valid UTF-8 gives the same empty result.
    if (std::optional<std::string> v = env_var(variable)) {
        path = *v;
    } else if (std::optional<std::string> home = env_var("HOME")) {
        path = cat({*home, "/.aws/", name});
    } else {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> ini_value(std::string_view text, std::string_view section, std::string_view key) {
    bool in_section = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        line = trim(line);
        if (!line.empty() && line.front() == '[') {
            while (!line.empty() && (line.front() == '[' || line.front() == ']')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == '[' || line.back() == ']')) line.remove_suffix(1);
            in_section = trim(line) == section;
            continue;
        }
        if (!in_section) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The first matching key in a section of that name wins. Lines without '=' are skipped.
        // Key and value are trimmed.
        if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
    }
    return std::nullopt;
}

std::string region_from_env() {
    if (std::optional<std::string> r = env_var("AWS_REGION")) return *r;
    if (std::optional<std::string> r = env_var("AWS_DEFAULT_REGION")) return *r;
    if (std::optional<std::string> config = home_file("AWS_CONFIG_FILE", "config")) {
        std::string profile = profile_name();
        // The config file names non-default profiles "profile NAME", unlike the credentials file,
        // which resolve_credentials reads by the bare profile name.
        std::string section = profile == "default" ? profile : cat({"profile ", profile});
        if (std::optional<std::string> r = ini_value(*config, section, "region")) return *r;
    }
    // The region found here is returned without a check against valid_region.
    return "us-east-1";
}

std::string uri_encode(std::string_view bytes, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || (c == '/' && keep_slash);
        // Letters, digits and - . _ ~ pass through. Every other byte becomes %XX in upper-case
        // hex, so a space is "%20". A slash is kept only when keep_slash is set.
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string full_key(std::string_view prefix, std::string_view key) {
    // An empty key gives "" even with a prefix. Otherwise prefix "p" and key "k" give "p/k".
    if (key.empty() || prefix.empty()) return std::string(key);
    std::string k(prefix);
    k += '/';
    k += key;
    return k;
}

Address address(std::string_view bucket, const std::optional<std::string>& endpoint, std::string_view region,
                std::string_view full) {
    std::string encoded = uri_encode(full, true);
    std::string path_style;
    path_style.reserve(bucket.size() + encoded.size() + 2);
    path_style.append("/").append(bucket).append("/").append(encoded);
    // A configured endpoint always takes the bucket in the path. With no scheme, https is used.
    if (endpoint) {
        size_t sep = endpoint->find("://");
        if (sep != std::string::npos) return {endpoint->substr(0, sep), endpoint->substr(sep + 3), path_style};
        return {"https", *endpoint, path_style};
    }
    std::string regional;
    regional.append("s3.").append(region).append(".").append(kProviderDomain);
    // A name that cannot be a host label, or holds dots the certificate's wildcard does not cover,
    // goes into the path.
    if (bucket.find('.') != std::string_view::npos || !dns_bucket_name(bucket)) return {"https", regional, path_style};
    std::string host;
    host.append(bucket).append(".").append(regional);
    encoded.insert(encoded.begin(), '/');
    // For bucket "my-bucket" and key "a b", the host is the bucket name followed by "." and the
    // regional host, and the path is "/a%20b". Bucket "My_Bucket" instead gets path
    // "/My_Bucket/a%20b" on the regional host.
    return {"https", host, encoded};
}

}  // namespace zarn_store::s3
