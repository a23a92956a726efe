#include "sidecar/sidecar_start.h"

#include "sidecar/diag.h"
#include "sidecar/free_port.h"
#include "sidecar/node_lookup.h"
#include "sidecar/output_readers.h"

#include <filesystem>

namespace qv::sidecar {

shell::Task<shell::Result<std::string>> spawn_sidecar_with(std::string server_js, SidecarRegistrar on_ready) {
    auto node = locate_node();
    if (!node.ok()) co_return shell::err(node.error());
    auto port = pick_free_port();
    if (!port.ok()) co_return shell::err(port.error());
    const std::string port_text = std::to_string(*port);
    std::string url = "http://127.0.0.1:" + port_text;

    qv::sidecar::diag_line("[quorvale] spawning sidecar: ", *node + " " + server_js + " (PORT=" + port_text + ")");

    std::string parent = std::filesystem::path(server_js).parent_path().string();
    if (parent.empty()) co_return shell::err("server.js has no parent dir");
    shell::Command cmd;
    cmd.program = *node;
    cmd.args = {server_js};
    cmd.env = {{"PORT", port_text}, {"HOSTNAME", "127.0.0.1"}, {"QUORVALE_DESKTOP", "1"}};
    cmd.cwd = parent;
    cmd.in = shell::Stdio::Inherit;
    cmd.out = shell::Stdio::Piped;
    cmd.err = shell::Stdio::Piped;
    // This runs on a pool thread, which lives as long as the process: the
    // child's PDEATHSIG is tied to the forking thread, so it fires only when
    // the application itself dies.
    auto spawned = shell::spawn_process(cmd);
    if (!spawned.ok()) co_return shell::err("failed to spawn node sidecar: " + spawned.error());
    shell::Child child = std::move(spawned).value();

    auto out = child.take_stdout();
    if (!out) co_return shell::err("piped stdout missing");  // child killed with its handle
    auto err = child.take_stderr();
    if (!err) co_return shell::err("piped stderr missing");

    auto [ready_tx, ready_rx] = SidecarReady::make();
    auto log = std::make_shared<SidecarLog>();
    shell::spawn_task(read_sidecar_stdout(std::move(*out), log, std::move(ready_tx)));
    auto [err_end_tx, err_end_rx] = StreamEnded::make();
    shell::spawn_task(read_sidecar_stderr(std::move(*err), log, std::move(err_end_tx)));

    auto got = co_await ready_rx.recv_for(kSidecarReadyLimit);
    if (got.index() == 0) {
        log.reset();
        on_ready(std::move(child), *port);
        co_return url;
    }
    const bool ended = std::get<1>(got) == shell::RecvError::Closed;
    // A server that exits writes its last error lines just before its output
    // ends; the two pipes are read apart, so give the error reader a moment to
    // take them (bounded: a child of the server may hold the pipe open).
    if (ended) (void)co_await err_end_rx.recv_for(kStderrDrainLimit);
    const char* reason = ended ? "Sidecar exited before reporting ready." : "Sidecar didn't report ready within 30s.";
    std::string text = build_sidecar_error(reason, *node, *log);
    { auto doomed = std::move(child); }  // killed only after the text was built
    co_return shell::err(std::move(text));
}

shell::Task<shell::Result<std::string>> resolve_app_url_with(
    std::function<shell::Result<std::string>()> server_js,
    std::function<shell::Task<shell::Result<std::string>>(std::string)> spawn) {
    if (auto url = env_unicode("QUORVALE_URL")) co_return *url;
    if (auto port = env_unicode("QUORVALE_SIDECAR_PORT")) co_return "http://127.0.0.1:" + *port;
    auto js = server_js();
    if (!js.ok()) co_return shell::err(js.error());
    co_return co_await spawn(std::move(js).value());
}

}  // namespace qv::sidecar
