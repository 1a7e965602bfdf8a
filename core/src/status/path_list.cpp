/*
 * Records each path's end after appending, as conversion can change the length.
 */
#include "status/path_list.h"

#include "base/text.h"

namespace ostrel {

void PathList::push_back_lossy(std::string_view bytes) {
  append_lossy_utf8(text_, bytes);
  ends_.push_back(text_.size());
}

}  // namespace ostrel
