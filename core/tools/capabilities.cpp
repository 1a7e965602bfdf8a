// Prints what this build's platform back end can do, as one JSON object, so that the
// JavaScript tests ask the back end itself which of them apply.

#include <cstdio>

#include "platform/capabilities.h"

int main() {
  const ostrel::platform::Capabilities& c = ostrel::platform::capabilities();
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::printf(
      "{\"backend\":\"%s\",\"deathWithHost\":%s,\"descendantListing\":%s,\"exitEvent\":%s,"
      "\"kernelFallbacks\":%s,\"threadNames\":%s,\"threadLimit\":%s,\"customSlices\":%s}\n",
      ostrel::platform::backend_name(), flag(c.death_with_host), flag(c.descendant_listing),
      flag(c.exit_event), flag(c.kernel_fallbacks), flag(c.thread_names), flag(c.thread_limit),
      flag(c.custom_slices));
  return 0;
}
