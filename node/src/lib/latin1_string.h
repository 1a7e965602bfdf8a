#pragma once

// Latin-1 strings that the engine takes without a copy where the host can (Node.js 20.4 and
// later): no copy on the JavaScript thread, and no fresh pages of the engine's heap to touch,
// which for large texts costs more than the copy itself.

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <string>

#include "napi_call.h"

namespace ostrel {

// JavaScript thread. The string of the `length` bytes of `*owner` from `offset`, each byte one
// character (U+0000 to U+00FF). The engine may keep a share of `owner` until the string is
// collected (and drops the last share of a large text off this thread); a short text, or any
// text on an older host, is copied instead.
napi::Outcome<napi_value> latin1_string(napi_env env, std::shared_ptr<const std::string> owner,
                                        std::size_t offset, std::size_t length);

}  // namespace ostrel
