// A Responder that keeps what a command answered, and a way to build a call.
#pragma once

#include "shell/app/app_core.h"
#include "shell/bridge/invoke.h"

#include <memory>
#include <optional>
#include <string>

namespace testing_support {

class RecordingResponder final : public shell::Responder {
public:
    void resolve(shell::Json v) override { ok = true, value = std::move(v); }
    void reject(shell::Json v) override { ok = false, value = std::move(v); }
    std::optional<bool> ok;
    shell::Json value;
};

struct TestCall {
    shell::Invoke call;
    std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();

    TestCall(std::string name, shell::InvokeBody body, shell::AppHandle app = {}) {
        call.name = std::move(name);
        call.body = std::move(body);
        call.app = std::move(app);
        call.responder = responder;
    }
    // The rejection text; "<resolved ...>" when the call succeeded instead.
    std::string error() const {
        if (!responder->ok) return "<no answer>";
        if (*responder->ok) return "<resolved " + responder->value.dump() + ">";
        return responder->value.is_string() ? responder->value.get<std::string>() : responder->value.dump();
    }
};

// An application core with the identity fields filled in; no windows, no GTK.
inline std::shared_ptr<shell::AppCore> make_core() {
    auto core = std::make_shared<shell::AppCore>();
    core->context.config.product_name = "Quorvale";
    core->context.config.version = "0.1.297";
    core->context.config.identifier = "app.quorvale.desktop";
    return core;
}

}  // namespace testing_support
