/*
 * Off the main thread, posts `fn` through run_on_main with a shared promise and blocks on its
 * future until the main thread has run it and set the value (or void).
 */
#pragma once

#include <future>
#include <type_traits>

namespace shell {

template <class F>
auto run_on_main_sync(const AppHandle& app, F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (is_main_thread()) return fn();
    auto prom = std::make_shared<std::promise<R>>();
    auto fut = prom->get_future();
    app.run_on_main([prom, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            prom->set_value();
        } else {
            prom->set_value(fn());
        }
    });
    return fut.get();
}

}  // namespace shell
