// One page call of a command, as the bridge hands it to a handler after the
// permission check. An Invoke may be moved to any thread; replying from any
// thread is safe. An Invoke destroyed without a reply rejects the page's call.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/base/json.h"
#include "shell/core/window.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace shell {

// The arguments: JSON, or raw bytes when the page sent an ArrayBuffer/Uint8Array.
using InvokeBody = std::variant<Json, std::vector<uint8_t>>;

class Responder {
public:
    virtual ~Responder() = default;
    // Completes the page's call with a JSON value, or fails it with one.
    virtual void resolve(Json value) = 0;
    virtual void reject(Json value) = 0;
};

struct Invoke {
    std::string name;
    InvokeBody body;
    WindowRef window;
    std::string webview_label;
    // The address of the document that made the call, as the bridge judged it.
    std::string page_url;
    AppHandle app;
    std::shared_ptr<Responder> responder;

    void resolve(Json v) {
        if (auto r = std::exchange(responder, nullptr)) r->resolve(std::move(v));
    }
    void reject(Json v) {
        if (auto r = std::exchange(responder, nullptr)) r->reject(std::move(v));
    }
    bool answered() const { return !responder; }
};

// The application's command handler: true when it took the call (and will
// answer it); false leaves the call to the shell, which answers
// "Command {} not found".
using InvokeHandler = std::function<bool(Invoke&)>;

}  // namespace shell
