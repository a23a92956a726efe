#include "shell/bridge/command.h"

#include "shell/async/task_pool.h"

#include <memory>

namespace shell {

void reply(Invoke& call, CommandResult result) {
    if (result)
        call.resolve(std::move(result.value()));
    else
        call.reject(Json(result.error()));
}

void answer_on_own_thread(Invoke call, std::function<void(Invoke&)> work) {
    // Shared, so that the call is still here to fail when no thread starts.
    auto held = std::make_shared<Invoke>(std::move(call));
    if (!spawn_thread([held, work = std::move(work)] { work(*held); })) reply(*held, err("failed to spawn thread"));
}

}  // namespace shell
