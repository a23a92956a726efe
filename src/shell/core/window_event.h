// What happens to a window, as the window-event handler hears it. Values.
#pragma once

#include <functional>

namespace shell {

enum class WindowEventKind { CloseRequested, Destroyed, Resized, Moved, Focused, ScaleFactorChanged, ThemeChanged, DragDrop };

struct WindowEvent {
    WindowEventKind kind;
    // For CloseRequested: calling prevent_close() keeps the window open.
    std::function<void()> prevent_close;
};

}  // namespace shell
