// Certificates and host names are always verified: a loopback TLS peer is reached only with
// its certificate as the trust anchor and under the name the certificate carries.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "s3/backend.h"
#include "s3_test_util.h"

namespace zarn_store::s3 {
namespace {

using testing::EnvGuard;

// A self-signed certificate for the name "localhost" only.
bool make_certificate(const std::string& cert_path, const std::string& key_path) {
    // On any failure ok becomes false and the later steps are skipped. The frees at the end handle
    // null, so a failed allocation leaks nothing.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    bool ok = key != nullptr && x != nullptr;
    if (ok) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Valid from an hour ago to an hour ahead, enough to allow small clock differences with
        // the TLS peer.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer and subject are the same name, making the certificate self-signed.
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            // X509_add_ext stores a copy, so the extension is freed either way. Once ok is false,
            // no further extensions are built into the certificate.
            ok = ok && ext != nullptr && X509_add_ext(x, ext, -1) == 1;
            X509_EXTENSION_free(ext);
        }
        ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
        FILE* c = std::fopen(cert_path.c_str(), "w");
        FILE* k = std::fopen(key_path.c_str(), "w");
        // The private key is written without encryption so the Python peer can load it with no
        // passphrase.
        ok = ok && c && k && PEM_write_X509(c, x) == 1 &&
             PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) std::fclose(c);
        if (k) std::fclose(k);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

// The peer answers every GET with "tls ok", listens on a port the system picks, and prints that
// port as its first line.
constexpr const char* kServer = R"PY(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "6")
        self.end_headers()
        self.wfile.write(b"tls ok")
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

TEST(S3Tls, VerifiesCertificatesAndHostNames) {
    EnvGuard env;
    auto dir = std::filesystem::temp_directory_path() / ("zarn-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    ASSERT_TRUE(make_certificate(cert, key));
    std::ofstream(dir / "server.py") << kServer;

    // The child's stdout goes into this pipe, so the parent learns the chosen port from its first
    // line.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child runs the Python peer in place of itself. If execl fails, _exit(127) closes the
    // pipe, the parent reads EOF, and port stays empty.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        std::string script = (dir / "server.py").string();
        ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Reads one byte at a time up to the newline, so nothing after the port is consumed.
    std::string port;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    ASSERT_FALSE(port.empty()) << "the TLS peer (/usr/bin/python3) did not start";

    // Fixed credentials only give the request something to sign; the peer ignores them.
    EnvGuard::set("AWS_ACCESS_KEY_ID", "AK");
    EnvGuard::set("AWS_SECRET_ACCESS_KEY", "SK");
    // Each call opens a new backend for the endpoint and trust file, then sends one signed GET
    // through it. So the three results differ only by endpoint and ca_file.
    auto get = [&](const std::string& endpoint, const std::string& ca) {
        EnvGuard::set("AWS_ENDPOINT_URL", endpoint);
        Settings s = testing::loopback_settings();
        s.ca_file = ca;
        auto b = S3Backend::open("s3://bucket", s);
        EXPECT_TRUE(b.ok());
        Result<Credentials> creds = b.value()->credentials().get();
        EXPECT_TRUE(creds.ok());
        return b.value()->send("GET", "k", {}, {}, {}, creds.value(), kXmlReplyCap);
    };
    Result<Response> trusted = get("https://localhost:" + port, cert);
    ASSERT_TRUE(trusted.ok()) << trusted.error().message();
    EXPECT_EQ(trusted->status, 200);
    EXPECT_EQ(std::string(trusted->body.begin(), trusted->body.end()), "tls ok");
    // Not a trust anchor of the system's: refused.
    Result<Response> unknown = get("https://localhost:" + port, "");
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().message().find("certificate"), std::string::npos) << unknown.error().message();
    // Trusted, but not issued for the address used.
    Result<Response> wrong_name = get("https://127.0.0.1:" + port, cert);
    ASSERT_FALSE(wrong_name.ok());
    EXPECT_NE(wrong_name.error().message().find("127.0.0.1"), std::string::npos) << wrong_name.error().message();

    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarn_store::s3
