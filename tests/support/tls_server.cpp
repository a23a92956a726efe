/*
 * Builds the HTTPS fixtures for tests: a two-day CA and server certificate made with openssl, a
 * node TLS server driven by a routes file that logs each request as a JSON line, and node CONNECT
 * and SOCKS proxies that log text lines. Each fixture owns a scratch folder and starts its script
 * with piped stdin and stdout. It learns its ports from the first "listening" line, and on
 * destruction closes stdin, then kills and reaps the child. The server needs the certificate paths
 * from make_test_ca. Tests can change routes while it runs and can read the logs back at any time.
 */
#include "tls_server.h"

#include "shell/base/file_io.h"
#include "shell/process/line_reader.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv_test {

namespace {

namespace fs = std::filesystem;

// Runs a program with all three standard streams on the null device and waits for it. It throws
// unless the program exits with status 0, naming the program and its first argument, e.g.
// "/usr/bin/openssl req failed".
void run(const std::string& program, const std::vector<std::string>& args) {
    shell::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.in = shell::Stdio::Null;
    cmd.out = shell::Stdio::Null;
    cmd.err = shell::Stdio::Null;
    auto child = shell::spawn_process(cmd);
    if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
    auto status = child->wait();
    if (!status || *status != 0) throw std::runtime_error(program + " " + (args.empty() ? "" : args[0]) + " failed");
}

// Writes the whole file with mode 0600 and throws with the path on failure.
void write_text(const std::string& path, const std::string& text) {
    if (auto r = shell::write_whole_file(path, text, 0600, false); !r)
        throw std::runtime_error("write " + path + ": " + r.error());
}

}  // namespace

TestCa make_test_ca(const std::string& dir, const std::vector<std::string>& extra_dns_names) {
    const std::string openssl = "/usr/bin/openssl";
    TestCa ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
    const std::string ca_key = dir + "/ca-key.pem", csr = dir + "/server.csr", ext = dir + "/server.ext";
    run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  ca_key, "-out", ca.ca_pem, "-days", "2", "-subj", "/CN=Test-only loopback CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run(openssl, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  ca.server_key, "-out", csr, "-subj", "/CN=127.0.0.1"});
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& n : extra_dns_names) {
        // A comma would start another entry in the list and a line break another line of the
        // extensions file, so such names throw, as do empty ones.
        if (n.empty() || n.find_first_of(",\n\r") != std::string::npos) throw std::runtime_error("bad DNS name for the test CA");
        names += ",DNS:" + n;
    }
    write_text(ext,
               "subjectAltName=" + names + "\n"
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n");
    run(openssl, {"x509", "-req", "-in", csr, "-CA", ca.ca_pem, "-CAkey", ca_key, "-set_serial", "2", "-days", "2",
                  "-extfile", ext, "-out", ca.server_cert});
    return ca;
}

// The same make-and-remove scheme as TempDir: mkdtemp creates the folder, and the destructor opens
// up permissions before removing everything.
ScratchDir::ScratchDir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Looks up the exact key, so the name must be given in lower case; a missing header and a
// non-string value both give an empty string.
std::string RecordedRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it != headers.end() && it->is_string() ? it->get<std::string>() : "";
}

// True whatever the value's type.
bool RecordedRequest::has_header(const std::string& lower_name) const { return headers.contains(lower_name); }

// The routes file and an empty log exist before the server starts, since the script is given both
// paths.
TlsServer::TlsServer(const TestCa& ca, int listeners) : dir_("qv-tls") {
    write_routes();
    write_text(dir_ / "log.jsonl", "");
    shell::Command cmd;
    cmd.program = "/usr/bin/node";
    cmd.args = {std::string(QV_TEST_SUPPORT_DIR) + "/tls_server.js", ca.server_cert, ca.server_key,
                dir_ / "routes.json", dir_ / "log.jsonl", std::to_string(listeners)};
    cmd.in = shell::Stdio::Piped;
    cmd.out = shell::Stdio::Piped;
    auto child = shell::spawn_process(cmd);
    if (!child) throw std::runtime_error("cannot start the TLS server: " + child.error());
    child_ = std::move(*child);
    stdin_ = std::move(*child_.take_stdin());
    shell::LineReader out(std::move(*child_.take_stdout()));
    std::string line;
    // The first line of output must be "listening" followed by one port per listener.
    if (out.next(line) != shell::ReadStatus::Line || line.rfind("listening ", 0) != 0)
        throw std::runtime_error("the TLS server did not start");
    // Skips the ten characters of "listening "; e.g. "listening 40001 40002" with listeners 2
    // gives ports 40001 and 40002, and any other count throws.
    std::istringstream ss(line.substr(10));
    unsigned p;
    while (ss >> p) ports_.push_back(static_cast<uint16_t>(p));
    if (static_cast<int>(ports_.size()) != listeners) throw std::runtime_error("the TLS server gave no ports");
}

namespace {

// Starts `node SCRIPT LOG PORT` with piped standard input (its end ends the
// script) and reads the "listening PORT" line it prints once up.
uint16_t start_proxy_script(const char* script, const char* what, const ScratchDir& dir, uint16_t target_port,
                            shell::Child& child_out, shell::Fd& stdin_out) {
    write_text(dir / "log.txt", "");
    shell::Command cmd;
    cmd.program = "/usr/bin/node";
    cmd.args = {std::string(QV_TEST_SUPPORT_DIR) + "/" + script, dir / "log.txt", std::to_string(target_port)};
    cmd.in = shell::Stdio::Piped;
    cmd.out = shell::Stdio::Piped;
    auto child = shell::spawn_process(cmd);
    if (!child) throw std::runtime_error(std::string("cannot start the ") + what + ": " + child.error());
    child_out = std::move(*child);
    stdin_out = std::move(*child_out.take_stdin());
    shell::LineReader out(std::move(*child_out.take_stdout()));
    std::string line;
    if (out.next(line) != shell::ReadStatus::Line || line.rfind("listening ", 0) != 0)
        throw std::runtime_error(std::string("the ") + what + " did not start");
    // Only one port is read here; stoul throws if what follows "listening " does not start with a
    // number.
    return static_cast<uint16_t>(std::stoul(line.substr(10)));
}

// Every nonempty line of the file, in order; a missing file gives an empty list.
std::vector<std::string> log_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

// Each proxy owns its folder and log, and its script is given the target port to forward to.
ConnectProxy::ConnectProxy(uint16_t target_port) : dir_("qv-proxy") {
    port_ = start_proxy_script("connect_proxy.js", "proxy", dir_, target_port, child_, stdin_);
}

// stdin is closed first, which ends the script by its own rule; kill and wait then end and reap
// the child if it is still there.
ConnectProxy::~ConnectProxy() {
    stdin_.reset();
    (void)child_.kill();
    (void)child_.wait();
}

std::vector<std::string> ConnectProxy::requests() const { return log_lines(dir_ / "log.txt"); }

SocksProxy::SocksProxy(uint16_t target_port) : dir_("qv-socks") {
    port_ = start_proxy_script("socks_proxy.js", "SOCKS proxy", dir_, target_port, child_, stdin_);
}

SocksProxy::~SocksProxy() {
    stdin_.reset();
    (void)child_.kill();
    (void)child_.wait();
}

std::vector<std::string> SocksProxy::requests() const { return log_lines(dir_ / "log.txt"); }

// The same order as the proxies: stdin closed, then the child killed and reaped.
TlsServer::~TlsServer() {
    stdin_.reset();
    (void)child_.kill();
    (void)child_.wait();
}

std::string TlsServer::origin(int listener, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port(listener));
}

void TlsServer::write_routes() {
    // Whole or not at all: the server reads the file on every request.
    const std::string tmp = dir_ / "routes.json.tmp";
    write_text(tmp, routes_.dump());
    // The temporary file sits in the same folder, so the rename replaces routes.json in one step.
    if (std::rename(tmp.c_str(), (dir_ / "routes.json").c_str()) != 0) throw std::runtime_error("rename routes");
}

// Replaces every route, while route below changes one path and keeps the rest; both rewrite the
// whole file.
void TlsServer::set_routes(const nlohmann::json& routes) {
    routes_ = routes;
    write_routes();
}

// Adds the path or overwrites its earlier spec.
void TlsServer::route(const std::string& path, const nlohmann::json& spec) {
    routes_[path] = spec;
    write_routes();
}

std::vector<RecordedRequest> TlsServer::requests() const {
    std::vector<RecordedRequest> out;
    // Rereads the whole log on each call, so earlier requests keep coming back until clear_log; a
    // missing log gives an empty list.
    auto text = shell::read_whole_file(dir_ / "log.jsonl");
    if (!text) return out;
    std::istringstream ss(*text);
    std::string line;
    while (std::getline(ss, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;  // a line still being written
        RecordedRequest r;
        // Missing fields fall back to empty strings, port 0 and an empty header object.
        r.method = j.value("method", "");
        r.url = j.value("url", "");
        r.port = j.value("port", uint16_t{0});
        r.headers = j.value("headers", nlohmann::json::object());
        r.body = j.value("body", "");
        out.push_back(std::move(r));
    }
    return out;
}

// Rewrites the log empty, so requests() returns nothing logged before this call.
void TlsServer::clear_log() { write_text(dir_ / "log.jsonl", ""); }

}  // namespace qv_test
