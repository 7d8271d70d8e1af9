// What a command handler receives: the application handle, the call's JSON arguments and
// the reply channel. Handlers of task commands run on the task pool; the two synchronous
// commands run on the thread that delivered the call.
#pragma once

#include "runtime/app_handle.hpp"
#include "runtime/reply.hpp"

namespace runtime {

// A handler answers on `reply` before it returns, or moves the channel into work that
// answers later (a queued portal run, say). Whatever escapes it is answered with an error.
using Handler = void (*)(const AppHandle& app, const Json& args, ReplyChannel& reply);

}  // namespace runtime
