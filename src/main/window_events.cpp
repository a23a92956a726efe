#include "main/window_events.h"

#include "sidecar/output_readers.h"
#include "sidecar/sidecar_state.h"

namespace qv::app {

void handle_window_event(shell::Window& window, const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::CloseRequested) return;
    // The server belongs to the main window's web app: another window's close
    // must not leave main showing an app whose server is gone.
    if (window.label() != "main") return;
    auto handle = window.app().try_state<sidecar::SidecarHandle>();
    if (!handle) return;
    // The take and the spawn under the lock, as one step.
    std::lock_guard lk(handle->mutex);
    if (handle->poisoned) return;
    sidecar::PoisonOnThrow guard(handle->poisoned);
    if (auto child = std::exchange(handle->child, std::nullopt)) shell::spawn_task(sidecar::kill_sidecar(std::move(*child)));
}

}  // namespace qv::app
