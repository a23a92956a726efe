/*
 * Turns a command's Result into the call's answer: a value resolves, error text rejects.
 */
#include "shell/bridge/command.h"

namespace shell {

void reply(Invoke& call, CommandResult result) {
    if (result)
        call.resolve(std::move(result.value()));
    else
        call.reject(Json(result.error()));
}

}  // namespace shell
