#include "lib/read_worktree.h"

#include <utility>

#include "git/env.h"
#include "git/run.h"
#include "status/parser.h"

namespace ostrel {
namespace {

runtime::Deadline deadline_after(std::chrono::nanoseconds time_limit) {
  const runtime::Deadline now = runtime::Clock::now();
  // A limit too large for the clock means no limit in practice.
  if (time_limit > runtime::Deadline::max() - now) return runtime::Deadline::max();
  return now + std::chrono::duration_cast<runtime::Clock::duration>(time_limit);
}

}  // namespace

runtime::Task<WorktreeOutcome> read_worktree(std::string directory, WorktreeReadOptions options,
                                             UniqueFd base_directory) {
  const runtime::Deadline deadline = deadline_after(options.time_limit);
  EnvPairs env = build_git_env(options.env);
  auto ran = co_await run_git_status(std::move(directory), std::move(env), deadline,
                                     options.max_output_bytes, std::move(base_directory));
  // The permit is back by now: parsing never holds one.
  if (!ran.ok()) co_return std::move(ran).error();
  GitOutput output = std::move(ran).value();
  auto parsed = parse_status(output.stdout_bytes);
  if (!parsed.ok()) co_return with_output(std::move(parsed).error(), output.stderr_bytes, 0);
  co_return std::move(parsed).value();
}

}  // namespace ostrel
