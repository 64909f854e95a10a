// Signature Version 4 against botocore's signer (Debian's python3-botocore), plus the small
// signing helpers.
#include "s3/sign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "s3/clock.h"
#include "s3/location.h"

namespace zarn_store::s3 {
namespace {

// Reads a JSON array of cases on stdin, prints one line per case: the canonical request
// (newlines as \n escapes) TAB the authorization header, both computed by botocore alone.
constexpr const char* kOracle = R"PY(
import datetime, json, sys, types
from urllib.parse import quote
import botocore.auth as A
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

for c in json.load(sys.stdin):
    fixed = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=c["time"])
    class Fixed(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed
    A.datetime = types.SimpleNamespace(datetime=Fixed)
    key = quote(c["full_key"], safe="/~")
    path = "/" + key if c["virtual"] else "/" + c["bucket"] + "/" + key
    # http: botocore then signs the payload's SHA-256 instead of UNSIGNED-PAYLOAD.
    req = AWSRequest(method=c["method"], url="http://" + c["host"] + path,
                     data=bytes.fromhex(c["body"]), params=[tuple(p) for p in c["query"]])
    req.headers["host"] = c["host"]
    auth = A.S3SigV4Auth(Credentials(c["ak"], c["sk"], c["token"]), "s3", c["region"])
    seen = []
    def record(r, inner=auth.canonical_request):
        seen.append(inner(r))
        return seen[-1]
    auth.canonical_request = record
    auth.add_auth(req)
    print(json.dumps([seen[0], req.headers["Authorization"]]))
)PY";

std::string json_str(std::string_view s) {
    std::string out(1, '"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// The inverse of json_str for the oracle's output (ASCII escapes only; json.dumps escapes all
// non-ASCII as \uXXXX, which cannot occur in canonical requests since they are percent-encoded).
std::vector<std::string> parse_pair(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while ((i = line.find('"', i)) != std::string::npos) {
        std::string s;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\') {
                char e = line[++i];
                if (e == 'n') s += '\n';
                else if (e == 'u') {
                    s += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else s += e;
            } else {
                s += line[i];
            }
        }
        ++i;
        out.push_back(s);
    }
    return out;
}

struct Case {
    std::string method;
    std::string bucket;
    std::optional<std::string> endpoint;  // none: virtual-hosted or regional path-style
    std::string full_key;
    Pairs query;
    std::string body;
    std::optional<std::string> token;
    std::string region = "us-east-1";
    // Seconds since 1970, given both to amz_time and to the oracle so both sign at the same
    // instant.
    int64_t time = 1718000000;
};

TEST(S3Sign, MatchesBotocore) {
    // The cases cover every method, keys with spaces, '+', '%', '~', non-ASCII bytes and leading
    // slashes, an empty key with listing queries, an empty query value, session tokens, an
    // endpoint without scheme, and regional buckets with and without a dot.
    const std::string big(70000, 'x');
    std::vector<Case> cases = {
        {"GET", "bucket", "http://127.0.0.1:9000", "7", {}, "", std::nullopt},
        {"HEAD", "bucket", "http://127.0.0.1:9000", "pre/fix/7.index", {}, "", std::nullopt},
        {"PUT", "bucket", "http://127.0.0.1:9000", "a b/\xC3\xBC+%~x", {}, "hello body", std::nullopt},
        {"PUT", "bucket", "http://127.0.0.1:9000", "big", {}, big, std::string("FwoGZXIvYXdzEJr//+token=")},
        {"POST", "bucket", "http://127.0.0.1:9000", "multi/part", {{"uploads", ""}}, "", std::nullopt},
        {"PUT", "bucket", "http://127.0.0.1:9000", "multi/part",
         {{"uploadId", "2~abc/def+g=="}, {"partNumber", "3"}}, "part bytes", std::nullopt},
        {"POST", "bucket", "http://127.0.0.1:9000", "multi/part", {{"uploadId", "x y"}},
         "<CompleteMultipartUpload></CompleteMultipartUpload>", std::nullopt},
        {"DELETE", "bucket", "http://127.0.0.1:9000", "gone/1", {}, "", std::string("tok")},
        {"GET", "bucket", "http://127.0.0.1:9000", "",
         {{"list-type", "2"}, {"prefix", "a/b/"}, {"continuation-token", "1/xyz+=&?"}}, "", std::nullopt},
        {"GET", "bucket", "http://127.0.0.1:9000", "", {{"list-type", "2"}, {"prefix", ""}}, "", std::nullopt},
        {"GET", "bucket", "127.0.0.1:9443", "k", {}, "", std::nullopt, "eu-west-1"},
        {"GET", "mybucket", std::nullopt, "p/\xE6\x97\xA5\xE6\x9C\xAC/ key", {}, "", std::nullopt, "eu-west-1"},
        {"GET", "mybucket", std::nullopt, "//x/7", {}, "", std::nullopt, "ap-southeast-2"},
        {"PUT", "logs.example", std::nullopt, "7", {}, "x", std::string("t"), "us-west-2", 4102444800},
    };

    // The pid in the name keeps parallel test processes apart. The directory is removed before the
    // exit code is checked, so a failure leaves nothing behind.
    auto dir = std::filesystem::temp_directory_path() / ("zarn-sigv4-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "oracle.py") << kOracle;
    std::ostringstream input;
    input << "[";
    std::vector<Signature> ours;
    for (const Case& c : cases) {
        // Our side derives host, path, canonical query, payload hash and timestamp, then signs;
        // the same raw case goes to the oracle, which derives them itself.
        Address a = address(c.bucket, c.endpoint, c.region, c.full_key);
        std::string cq = canonical_query(c.query);
        std::string hash = hex(sha256(c.body.data(), c.body.size()));
        std::string t = amz_time(c.time);
        ours.push_back(sign_request({c.method, a.host, a.path, cq, hash, t, c.region, "AKIDEXAMPLE",
                                     "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", &c.token}));
        // Virtual-hosted only without an endpoint and with a dotless bucket: "mybucket" keeps the
        // bucket out of the path, while "logs.example" puts it in the path.
        bool virtual_hosted = !c.endpoint && c.bucket.find('.') == std::string::npos;
        // ours already holds the current case, so a separator precedes every case but the first.
        if (ours.size() > 1) input << ",\n";
        input << "{\"method\":" << json_str(c.method) << ",\"bucket\":" << json_str(c.bucket)
              << ",\"host\":" << json_str(a.host) << ",\"full_key\":" << json_str(c.full_key)
              << ",\"virtual\":" << (virtual_hosted ? "true" : "false") << ",\"query\":[";
        for (size_t i = 0; i < c.query.size(); ++i)
            input << (i ? "," : "") << "[" << json_str(c.query[i].first) << "," << json_str(c.query[i].second) << "]";
        // Sent as hex so any body bytes survive JSON; the oracle decodes them with bytes.fromhex.
        input << "],\"body\":" << json_str(hex(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size()))
              << ",\"ak\":\"AKIDEXAMPLE\",\"sk\":\"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\",\"token\":"
              << (c.token ? json_str(*c.token) : "null") << ",\"region\":" << json_str(c.region)
              << ",\"time\":" << c.time << "}";
    }
    input << "]";
    std::ofstream(dir / "cases.json") << input.str();

    std::ostringstream cmd;
    // Stderr is merged into the pipe, so a Python error lands in out and appears in the failure
    // message.
    cmd << "/usr/bin/python3 " << (dir / "oracle.py").string() << " < " << (dir / "cases.json").string() << " 2>&1";
    FILE* p = ::popen(cmd.str().c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = ::pclose(p);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(rc, 0) << "the SigV4 oracle needs /usr/bin/python3 with botocore (Debian: python3-botocore): " << out;

    size_t pos = 0;
    // The oracle prints one line per case in input order, so line i is compared with ours[i].
    for (size_t i = 0; i < cases.size(); ++i) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "oracle output ends early: " << out;
        std::vector<std::string> theirs = parse_pair(out.substr(pos, nl - pos));
        pos = nl + 1;
        ASSERT_EQ(theirs.size(), 2u);
        EXPECT_EQ(ours[i].canonical_request, theirs[0]) << "case " << i;
        // Compared, never printed: a mismatch names the case only.
        EXPECT_TRUE(ours[i].authorization == theirs[1]) << "authorization differs in case " << i;
    }
}

TEST(S3Sign, HelpersAndHeaderSets) {
    const uint8_t bytes[] = {0x00, 0xAB};
    EXPECT_EQ(hex(bytes, 2), "00ab");
    EXPECT_EQ(hex(bytes, 0), "");
    EXPECT_EQ(hex(sha256("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231 test case 2.
    EXPECT_EQ(hex(sign("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 4231 test case 6: a key longer than the block is hashed first.
    EXPECT_EQ(hex(sign(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

    // As the expectations show, pairs are sorted by name, '/' and space in values are
    // percent-encoded, and an empty value keeps its '='.
    EXPECT_EQ(canonical_query({{"uploadId", "a/b c"}, {"partNumber", "3"}}), "partNumber=3&uploadId=a%2Fb%20c");
    EXPECT_EQ(canonical_query({{"prefix", "a/"}, {"list-type", "2"}}), "list-type=2&prefix=a%2F");
    EXPECT_EQ(canonical_query({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(canonical_query({}), "");

    // A negative time comes out as the epoch. 951782400 + 86399 is the last second of a leap day,
    // and past year 9999 the year widens to five digits.
    EXPECT_EQ(amz_time(-5), "19700101T000000Z");
    EXPECT_EQ(amz_time(0), "19700101T000000Z");
    EXPECT_EQ(amz_time(951782400 + 86399), "20000229T235959Z");
    EXPECT_EQ(amz_time(253402300799), "99991231T235959Z");
    EXPECT_EQ(amz_time(253402300800), "100000101T000000Z");

    std::optional<std::string> none, token = std::string("t");
    // Fields in order: method, host, path, canonical query, payload hash, time, region, key id,
    // secret, and a pointer to the optional token, which must outlive the call.
    SigningInput in{"GET", "h", "/b/k", "", "e3b0", "20240101T000000Z", "r", "AK", "SK", &none};
    Signature plain = sign_request(in);
    // Without a token three headers are signed; with one, x-amz-security-token joins them and
    // sorts last.
    EXPECT_NE(plain.canonical_request.find("\nhost;x-amz-content-sha256;x-amz-date\n"), std::string::npos);
    in.session_token = &token;
    Signature with = sign_request(in);
    EXPECT_NE(with.canonical_request.find("\nhost;x-amz-content-sha256;x-amz-date;x-amz-security-token\n"),
              std::string::npos);
    // Position 0 means the header starts with this prefix; the signature value itself is not
    // pinned here.
    EXPECT_EQ(with.authorization.find("AWS4-HMAC-SHA256 Credential=AK/20240101/r/s3/aws4_request, "
                                      "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
                                      "Signature="),
              0u);
}

}  // namespace
}  // namespace zarn_store::s3
