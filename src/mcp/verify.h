// Proving that the MCP server starts and lists its tools: the server runs once
// as a child process, gets the handshake and the tool-list request on its
// standard input, and a reader thread looks for the tool list on its output.
#pragma once

#include "shell/base/json.h"
#include "shell/process/child.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::mcp {

// The verification's outcome, as reported under "verification".
struct McpVerification {
    bool ok = false;
    std::uint64_t tool_count = 0;  // when ok
    std::string error;             // when not ok

    shell::Json to_json() const;
};

// The two requests, byte for byte, without their line feeds.
inline constexpr std::string_view kVerifyInitializeRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"quorvale-verify","version":"1"}}})";
inline constexpr std::string_view kVerifyToolsListRequest =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})";

// How long the server has to list its tools.
inline constexpr std::chrono::seconds kVerifyTimeout{8};

// The result channel: counts from the reader thread to the waiting side, no
// bound. Either end may be destroyed first; a count sent to a channel whose
// receiver is gone is discarded. Each end belongs to one thread at a time.
class CountChannel {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::uint64_t> queue;
        bool sender_gone = false;
        bool receiver_gone = false;
        bool reader_closed = false;  // the reader has closed the server's output
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        ~Sender();
        void send(std::uint64_t count);
        // Tells the waiting side that the server's output is closed.
        void output_closed();

    private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver();
        // A count, or nothing when the deadline passed or the sender ended without one.
        std::optional<std::uint64_t> recv_until(std::chrono::steady_clock::time_point deadline);
        // Waits until the reader has closed the server's output, at most until `deadline`.
        bool wait_output_closed(std::chrono::steady_clock::time_point deadline);

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make();
};

// Body of the reader thread: reads the server's output line by line through
// an 8 KiB buffer until the reply with "id" 2, and sends the length of its
// "/result/tools" array (0 when there is none, or when the output ends, fails
// or carries a line that is not UTF-8 before the reply). Closes the output
// before it ends.
void read_verify_output(shell::Fd server_stdout, CountChannel::Sender tx);

// Starts `node_path script_path`, sends the two requests, and waits at most
// kVerifyTimeout for the tool count. Before it returns the server has been
// killed and reaped and its input pipe closed; its output pipe is closed by
// the reader as soon as the server is gone. Blocks the calling thread.
McpVerification verify_unified_server(const std::string& node_path, const std::string& script_path);

}  // namespace qv::mcp
