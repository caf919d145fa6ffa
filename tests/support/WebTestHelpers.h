#pragma once

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace velmora_test
{

/** Runs a blocking call on a thread of its own and returns its result: web
    requests refuse to run on the message thread, which the test's main thread is.
*/
template <typename Function>
auto onWorkerThread (Function&& function)
{
    using Result = std::invoke_result_t<Function>;

    if constexpr (std::is_void_v<Result>)
    {
        std::thread worker (std::forward<Function> (function));
        worker.join();
    }
    else
    {
        std::optional<Result> result;
        std::thread worker ([&] { result.emplace (function()); });
        worker.join();
        return std::move (*result);
    }
}

} // namespace velmora_test
