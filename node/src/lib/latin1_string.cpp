#include "latin1_string.h"

#include <utility>

#include "release_aside.h"

// Node-API 10 made this stable; an older host leaves the weak reference null.
extern "C" __attribute__((weak)) napi_status node_api_create_external_string_latin1(
    napi_env env, char* str, std::size_t length, napi_finalize finalize_callback,
    void* finalize_hint, napi_value* result, bool* copied);

namespace ostrel {
namespace {

using Share = std::shared_ptr<const std::string>;

// Below this a copy costs less than the engine's tracking of an outside text.
constexpr std::size_t kLeastOutside = 4096;

// Called on the JavaScript thread when the engine lets go of a string. The last share of a
// large text is dropped on a GitRuntime worker.
void drop_share(napi_env, void*, void* hint) {
  std::unique_ptr<Share> share(static_cast<Share*>(hint));
  release_share_aside(*share, (*share)->size());
}

}  // namespace

napi::Outcome<napi_value> latin1_string(napi_env env, Share owner, std::size_t offset,
                                        std::size_t length) {
  const char* bytes = owner->data() + offset;
  if (node_api_create_external_string_latin1 != nullptr && length >= kLeastOutside) {
    auto share = std::make_unique<Share>(owner);
    napi_value value = nullptr;
    bool copied = false;
    // The engine only reads the bytes; the parameter is not const for other hosts' sake.
    const napi_status status = node_api_create_external_string_latin1(
        env, const_cast<char*>(bytes), length, drop_share, share.get(), &value, &copied);
    if (status == napi_ok) {
      share.release();  // the finaliser's now, and already run if the bytes were copied
      return value;
    }
  }
  return napi::call(napi_create_string_latin1, "Failed to create a JavaScript string from a text",
                    env, bytes, length);
}

}  // namespace ostrel
