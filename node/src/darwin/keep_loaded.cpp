// Apple's linker has no -z nodelete: the library pins itself when it is loaded instead. Node.js
// unloads an addon with the last environment that loaded it, while the engine may still call
// the finalisers of strings we gave it and the runtime's workers may still be winding down.

#include <dlfcn.h>

namespace {

void keep_loaded() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&keep_loaded), &self) == 0 || self.dli_fname == nullptr) {
    return;
  }
  // The handle is never closed: that reference is the point.
  (void)dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

struct KeepLoaded {
  KeepLoaded() { keep_loaded(); }
};

const KeepLoaded keep_loaded_at_load;

}  // namespace
