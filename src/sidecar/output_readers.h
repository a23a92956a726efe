// The server's output readers, the failure text built from their log, and the
// kill task. The readers and kill_sidecar run as tasks on the shell's pool;
// build_sidecar_error and is_ready_line are safe from any thread.
#pragma once

#include "shell/async/oneshot.h"
#include "shell/async/task_pool.h"
#include "shell/process/child.h"
#include "sidecar/sidecar_state.h"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qv::sidecar {

// The one-shot "server is ready" signal; it carries no value.
using SidecarReady = shell::OneShot<std::monostate>;
// Closed, never sent, when a reader has finished with its stream.
using StreamEnded = shell::OneShot<std::monostate>;

// True when a standard-output line says the server is ready.
bool is_ready_line(std::string_view line);

// Drains standard output: echoes "[sidecar] …", logs "stdout> …", and sends
// `ready` at the first ready line. Ends with the stream (or a line that is not
// UTF-8); an unsent `ready` is then dropped, which closes the signal.
shell::Task<void> read_sidecar_stdout(shell::Fd out, std::shared_ptr<SidecarLog> log, SidecarReady::Sender ready);

// Drains standard error: echoes "[sidecar!] …", logs "stderr> …". `ended`,
// when given, is dropped unsent as the reading ends, which closes its signal.
shell::Task<void> read_sidecar_stderr(shell::Fd err, std::shared_ptr<SidecarLog> log,
                                      StreamEnded::Sender ended = {});

// The failure page's text for a server that started but did not become ready.
std::string build_sidecar_error(std::string_view reason, std::string_view node_path, SidecarLog& log);

// SIGKILL, then waits for the end (reaping it); errors are ignored.
shell::Task<void> kill_sidecar(shell::Child child);

// Waits, without holding a pool thread, for the server in `handle` to end. If
// it is still in the handle then (it ended on its own rather than by a close
// request), takes it out, reaps it and writes one diagnostic line.
shell::Task<void> reap_sidecar_when_ended(std::shared_ptr<SidecarHandle> handle);
}  // namespace qv::sidecar
