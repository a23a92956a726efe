#include "sidecar/output_readers.h"

#include "shell/base/utf8.h"
#include "shell/process/line_reader.h"

#include "sidecar/diag.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <mutex>
#include <optional>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::sidecar {

namespace {

constexpr size_t kReadBuffer = 8 * 1024;

// The ready sender, owned by the standard-output reader alone.
struct ReadySlot {
    std::mutex mutex;
    bool poisoned = false;
    std::optional<SidecarReady::Sender> sender;

    void fire() {
        std::lock_guard lk(mutex);
        if (poisoned) return;
        PoisonOnThrow guard(poisoned);
        if (auto s = std::exchange(sender, std::nullopt)) s->send(std::monostate{});  // nobody listening: no effect
    }
};

// Reads the pipe line by line and hands each line to `on_line` until the end
// of the stream or the first line that is not UTF-8. After such a line the
// rest of the stream is still read and thrown away: closing the pipe would
// make the server's next write fail (EPIPE, or SIGPIPE), ending a server that
// is otherwise fine.
template <class OnLine, class OnStop>
shell::Task<void> drain_lines(shell::Fd fd, OnLine on_line, OnStop on_stop) {
    boost::asio::posix::stream_descriptor sd(co_await boost::asio::this_coro::executor, fd.release());
    std::string chunk(kReadBuffer, '\0');
    shell::LineSplitter split;
    std::string line;
    bool reading = true;
    auto take = [&](std::string& l) {
        if (!reading) return;
        if (!shell::is_valid_utf8(l)) {
            reading = false;
            on_stop();
            return;
        }
        on_line(l);
    };
    for (;;) {
        auto [ec, n] = co_await sd.async_read_some(boost::asio::buffer(chunk.data(), chunk.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) break;
        if (!reading) continue;
        split.feed(chunk.data(), n);
        while (reading && split.next(line)) take(line);
    }
    if (reading && split.rest(line)) take(line);
    if (reading) on_stop();
}

}  // namespace

bool is_ready_line(std::string_view line) {
    auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
    return has("Ready in") || has("ready - started server") || has("\xE2\x9C\x93 Ready") ||
           (has("Local:") && has("http://"));
}

shell::Task<void> read_sidecar_stdout(shell::Fd out, std::shared_ptr<SidecarLog> log, SidecarReady::Sender ready) {
    ReadySlot slot;
    slot.sender.emplace(std::move(ready));
    auto on_line = [&](const std::string& line) {
        qv::sidecar::diag_line("[sidecar] ", line);
        log->append("stdout> " + line);
        if (is_ready_line(line)) slot.fire();
    };
    auto on_stop = [&] {
        // The log share and an unused ready sender are given up with the
        // reading; the latter tells the waiting start that output ended.
        log.reset();
        std::lock_guard lk(slot.mutex);
        slot.sender.reset();
    };
    co_await drain_lines(std::move(out), on_line, on_stop);
}

shell::Task<void> read_sidecar_stderr(shell::Fd err, std::shared_ptr<SidecarLog> log,
                                      StreamEnded::Sender ended) {
    auto on_line = [&](const std::string& line) {
        qv::sidecar::diag_line("[sidecar!] ", line);
        log->append("stderr> " + line);
    };
    auto on_stop = [&] {
        log.reset();
        { auto done = std::move(ended); }
    };
    co_await drain_lines(std::move(err), on_line, on_stop);
}

std::string build_sidecar_error(std::string_view reason, std::string_view node_path, SidecarLog& log) {
    std::vector<std::string> lines = log.snapshot();
    std::string text(reason);
    text.append("\n\nNode binary: ").append(node_path);
    if (lines.empty()) {
        text.append("\n\n(No output captured from sidecar.)");
    } else {
        text.append("\n\nLast lines from sidecar:\n");
        for (const auto& l : lines) text.append(l).push_back('\n');
    }
    return text;
}

shell::Task<void> kill_sidecar(shell::Child child) {
    if (!child.kill().ok()) co_return;  // reaped already, or the signal failed
    // Poll instead of a blocking wait, so no pool thread is held; SIGKILL
    // ends the process within milliseconds.
    for (;;) {
        auto st = child.try_wait();
        if (!st.ok() || st->has_value()) break;
        co_await shell::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// "exit status 3" / "signal 9": how a raw wait status ended the process.
std::string end_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// The handle's child when it is the process `pid` and has ended: taken out and
// reaped, with its status. Nothing while it runs or once a close took it.
std::optional<int> take_if_ended(SidecarHandle& h, int pid) {
    std::lock_guard lk(h.mutex);
    if (h.poisoned || !h.child || h.child->pid() != pid) return std::nullopt;
    PoisonOnThrow guard(h.poisoned);
    auto st = h.child->try_wait();
    if (st.ok() && !st->has_value()) return std::nullopt;
    h.child.reset();
    return st.ok() ? **st : -1;
}

}  // namespace

shell::Task<void> reap_sidecar_when_ended(std::shared_ptr<SidecarHandle> handle) {
    int pid = -1;
    {
        std::lock_guard lk(handle->mutex);
        if (handle->poisoned || !handle->child) co_return;
        pid = handle->child->pid();
    }
    // A process descriptor turns readable when the process ends. The child is
    // not reaped before this task takes it, so the pid cannot name another process.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::optional<int> status;
    if (pidfd >= 0) {
        boost::asio::posix::stream_descriptor sd(co_await boost::asio::this_coro::executor, pidfd);
        const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        auto [ec] = co_await sd.async_wait(boost::asio::posix::stream_descriptor::wait_read, token);
        (void)ec;
        status = take_if_ended(*handle, pid);
    } else {
        // No process descriptors on this kernel: look once a second.
        for (;;) {
            {
                std::lock_guard lk(handle->mutex);
                if (handle->poisoned || !handle->child || handle->child->pid() != pid) co_return;
            }
            if ((status = take_if_ended(*handle, pid))) break;
            co_await shell::sleep_for(std::chrono::seconds(1));
        }
    }
    if (status)
        qv::sidecar::diag_line("[quorvale] sidecar ended on its own: ",
                               *status < 0 ? std::string("status unknown") : end_text(*status));
}
}  // namespace qv::sidecar
