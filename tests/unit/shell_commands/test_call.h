// A page call for the shell's commands, answered into a recording responder,
// and an application core without windows.
#pragma once

#include "shell/core/app_core.h"
#include "shell/core/invoke.h"
#include "support/recording_responder.h"

#include <memory>
#include <optional>
#include <string>

namespace testing_support {

using qv::test::RecordingResponder;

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
    std::string error() const { return responder->error(); }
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
