// The bundled MCP server under hostile project folders: entries that are not
// regular files are refused without being opened, so no call can hold the
// server's threads and every other call still answers.
#include "shell/base/json.h"
#include "shell/process/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using shell::Json;
using namespace std::chrono_literals;

// Path of the server script in the build tree; each Server runs it with /usr/bin/node.
const std::string kServer = std::string(QV_BINARY_DIR) + "/resources/mcp-local/server.cjs";

// A temporary HOME with a state file whose current project and single recent entry both point at
// the Alpha folder, which holds one plain file; the whole tree is removed at destruction.
struct Home {
    fs::path root;
    fs::path project;
    Home() {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/qv-mcp-server-XXXXXX";
        root = ::mkdtemp(tmpl);
        project = root / "Alpha";
        fs::create_directories(root / ".quorvale");
        fs::create_directories(project);
        write(project / "plain.txt", "hello from a plain file");
        write_state(Json{{"currentProjectPath", project.string()},
                         {"recents", Json::array({{{"name", "Alpha"}, {"openedAt", "2024-01-01T00:00:00Z"},
                                                   {"path", project.string()}}})},
                         {"v", 1}}
                        .dump());
    }
    ~Home() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Binary mode writes the bytes unchanged; the temporary stream is closed at the end of the
    // statement.
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    void write_state(const std::string& text) const { write(root / ".quorvale/state.json", text); }
    fs::path state() const { return root / ".quorvale/state.json"; }
};

// The server as a child, spoken to in JSON-RPC lines.
class Server {
public:
    // HOME is the only variable given to the child and its stderr is discarded. The constructor
    // finishes the handshake itself, initialize, its answer with id 1 within 20s, then the
    // initialized notification, so a built Server is ready for tool calls.
    explicit Server(const Home& home) {
        shell::Command c;
        c.program = "/usr/bin/node";
        c.args = {kServer};
        c.env = {{"HOME", home.root.string()}};
        c.in = shell::Stdio::Piped;
        c.out = shell::Stdio::Piped;
        c.err = shell::Stdio::Null;
        auto ch = shell::spawn_process(c);
        if (!ch) throw std::runtime_error(ch.error());
        child_ = std::move(*ch);
        // The pipe ends are taken out of the child so this object owns them for send and wait_for.
        in_ = std::move(*child_.take_stdin());
        out_ = std::move(*child_.take_stdout());
        send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
              {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "qv-test"}, {"version", "1"}}}}}});
        if (!wait_for({1}, 20s)) throw std::runtime_error("no answer to initialize");
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    // write may take only part of the line, so it loops on the rest; a failed or zero write ends
    // the send silently, and the missing answer then shows up as a wait_for timeout.
    void send(const Json& msg) {
        std::string line = msg.dump() + "\n";
        for (size_t done = 0; done < line.size();) {
            ssize_t n = ::write(in_.get(), line.data() + done, line.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // The id is what links the call to its entry in answers.
    void call(int id, const std::string& tool, const Json& args) {
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
    }
    // Reads answers until every id in `ids` has one, or the limit passes.
    bool wait_for(const std::vector<int>& ids, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto all_in = [&] {
            for (int id : ids)
                if (!answers.count(id)) return false;
            return true;
        };
        while (!all_in()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The poll timeout is the time left, so the whole wait stays within limit; a poll that
            // times out or is interrupted loops back to recheck the deadline.
            if (left <= 0ms) return false;
            pollfd p{out_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(out_.get(), buf, sizeof buf);
            // End of file or a read error means the server's output is gone, so the wait fails at
            // once.
            if (n <= 0) return false;
            pending_.append(buf, static_cast<size_t>(n));
            // A line cut by a read stays in pending_ until its newline arrives; lines that do not
            // parse, or lack an integer id such as notifications, are dropped.
            for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                auto m = Json::parse(pending_.substr(0, nl), nullptr, false);
                pending_.erase(0, nl + 1);
                if (m.is_object() && m.contains("id") && m["id"].is_number_integer()) answers[m["id"].get<int>()] = m;
            }
        }
        return true;
    }
    // The tool's text and whether it was an error.
    std::pair<std::string, bool> result(int id) {
        // at throws when the id has no answer, so wait_for must come first; only the first content
        // item's text is read, and a missing isError counts as false.
        const Json& r = answers.at(id)["result"];
        return {r["content"][0].value("text", ""), r.value("isError", false)};
    }
    // Answers keyed by id; a later answer with the same id replaces the earlier one.
    std::map<int, Json> answers;

private:
    shell::Child child_;
    shell::Fd in_, out_;
    std::string pending_;
};

TEST(McpServer, FifoInTheProjectIsRefusedAndOtherCallsStillAnswer) {
    Home home;
    // The FIFO has no writer, so opening it for reading would block; the server must refuse it
    // without opening it.
    ASSERT_EQ(::mkfifo((home.project / "pipe").c_str(), 0644), 0);
    Server s(home);
    // More calls on the FIFO than the server has worker threads.
    std::vector<int> fifo_ids;
    for (int id = 10; id < 18; ++id) {
        s.call(id, "read_project_file", {{"path", "pipe"}});
        fifo_ids.push_back(id);
    }
    s.call(20, "read_project_file", {{"path", "plain.txt"}});
    s.call(21, "get_active_project", Json::object());
    s.call(22, "list_project_files", Json::object());
    // Ids 20 to 22 are sent after all eight FIFO calls, so they only answer if those calls are not
    // holding the server.
    ASSERT_TRUE(s.wait_for({20, 21, 22}, 20s)) << "the server stopped answering";
    EXPECT_EQ(s.result(20), std::make_pair(std::string("hello from a plain file"), false));
    EXPECT_EQ(Json::parse(s.result(21).first)["activeProject"]["name"], "Alpha");
    auto listed = Json::parse(s.result(22).first)["entries"];
    // One entry only: plain.txt, with the FIFO left out.
    EXPECT_EQ(listed.size(), 1u) << "the FIFO is not listed as a file: " << listed.dump();
    ASSERT_TRUE(s.wait_for(fifo_ids, 20s));
    for (int id : fifo_ids) EXPECT_EQ(s.result(id), std::make_pair(std::string("Not a file: pipe"), true)) << id;
}

// A FIFO or a folder at the state path must read as no state; six calls that read it come before
// the recents call, so a hang on the state file would show as a timeout.
TEST(McpServer, StateFileThatIsNotARegularFileCountsAsNoState) {
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
    } cases[] = {
        {"FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home home;
        // The regular state file that Home wrote is removed first so the FIFO or folder can take
        // its path.
        fs::remove(home.state());
        c.make(home.state());
        Server s(home);
        for (int id = 30; id < 36; ++id) s.call(id, "get_active_project", Json::object());
        s.call(40, "list_recent_projects", Json::object());
        ASSERT_TRUE(s.wait_for({30, 31, 32, 33, 34, 35, 40}, 20s)) << "the server stopped answering";
        // Only the last of the six answers is checked for content; the wait above covers the
        // others.
        EXPECT_EQ(Json::parse(s.result(35).first), (Json{{"activeProject", nullptr}}));
        EXPECT_EQ(Json::parse(s.result(40).first), (Json{{"currentProjectPath", nullptr}, {"recents", Json::array()}}));
    }
}

}  // namespace
