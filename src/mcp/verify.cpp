#include "mcp/verify.h"

#include "shell/process/line_reader.h"

#include <csignal>
#include <ctime>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qv::mcp {

shell::Json McpVerification::to_json() const {
    if (ok) return shell::Json{{"ok", true}, {"toolCount", tool_count}};
    return shell::Json{{"error", error}, {"ok", false}};
}

// ---- result channel ----

std::pair<CountChannel::Sender, CountChannel::Receiver> CountChannel::make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
}

CountChannel::Sender::~Sender() {
    if (!s_) return;
    {
        std::lock_guard lock(s_->m);
        s_->sender_gone = true;
    }
    s_->cv.notify_all();
}

void CountChannel::Sender::send(std::uint64_t count) {
    {
        std::lock_guard lock(s_->m);
        if (s_->receiver_gone) return;
        s_->queue.push_back(count);
    }
    s_->cv.notify_all();
}

void CountChannel::Sender::output_closed() {
    {
        std::lock_guard lock(s_->m);
        s_->reader_closed = true;
    }
    s_->cv.notify_all();
}

CountChannel::Receiver::~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->receiver_gone = true;
    s_->queue.clear();
}

std::optional<std::uint64_t> CountChannel::Receiver::recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->m);
    s_->cv.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->sender_gone; });
    if (s_->queue.empty()) return std::nullopt;
    auto v = s_->queue.front();
    s_->queue.pop_front();
    return v;
}

bool CountChannel::Receiver::wait_output_closed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->m);
    return s_->cv.wait_until(lock, deadline, [&] { return s_->reader_closed || s_->sender_gone; });
}

// ---- reader ----

namespace {

std::uint64_t tool_count(const shell::Json& reply) {
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return 0;
    auto tools = result->find("tools");
    if (tools == result->end() || !tools->is_array()) return 0;
    return tools->size();
}

bool is_tools_list_reply(const shell::Json& v) {
    if (!v.is_object()) return false;
    auto id = v.find("id");
    // Only the JSON integer 2: neither "2" nor 2.0 is this request's id.
    return id != v.end() && id->is_number_integer() && *id == 2;
}

// Writes one whole line; a failure (the server closed its input, for one) is
// ignored. SIGPIPE is held back on this thread for the write, so a closed
// pipe gives EPIPE instead of ending the application.
void write_line_ignoring_failure(int fd, std::string_view request) {
    std::string line(request);
    line += '\n';
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }

    if (!was_pending) {
        struct timespec zero {};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

void read_verify_output(shell::Fd server_stdout, CountChannel::Sender tx) {
    std::uint64_t count = 0;
    try {
        shell::LineReader reader(std::move(server_stdout), 8192);
        std::string line;
        while (reader.next(line) == shell::ReadStatus::Line) {
            auto v = shell::Json::parse(line, nullptr, /*allow_exceptions=*/false);
            if (v.is_discarded() || !is_tools_list_reply(v)) continue;
            count = tool_count(v);
            break;
        }
        reader.close();
    } catch (const std::exception&) {
        // Out of memory on a huge line: counts as output without a reply.
    }
    tx.output_closed();
    tx.send(count);
}

// ---- verification ----

McpVerification verify_unified_server(const std::string& node_path, const std::string& script_path) {
    shell::Command cmd;
    cmd.program = node_path;
    cmd.args = {script_path};
    cmd.in = shell::Stdio::Piped;
    cmd.out = shell::Stdio::Piped;
    cmd.err = shell::Stdio::Null;
    auto child = shell::spawn_process(cmd);
    if (!child) return {false, 0, "could not start server: " + child.error()};

    std::optional<shell::Fd> in = child->take_stdin();
    std::optional<shell::Fd> out = child->take_stdout();
    write_line_ignoring_failure(in->get(), kVerifyInitializeRequest);
    write_line_ignoring_failure(in->get(), kVerifyToolsListRequest);

    auto [tx, rx] = CountChannel::make();
    bool reader_started = false;
    try {
        std::thread(read_verify_output, std::move(*out), std::move(tx)).detach();
        reader_started = true;
    } catch (const std::system_error&) {
        // No thread, so no count can come: reported like a silent server.
    }

    std::optional<std::uint64_t> count;
    if (reader_started) count = rx.recv_until(std::chrono::steady_clock::now() + kVerifyTimeout);

    in.reset();
    (void)child->kill();
    (void)child->wait();
    // The server is gone, so its output ends now and the reader closes it; wait
    // a moment for that, so no pipe to the server outlives this call.
    if (reader_started) rx.wait_output_closed(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));

    if (!count) return {false, 0, "server did not respond within 8s"};
    if (*count == 0) return {false, 0, "server started but returned no tools"};
    return {true, *count, {}};
}

}  // namespace qv::mcp
