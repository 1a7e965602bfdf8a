/*
 * Walks a WaitTable by hand through the life of a wait: open gives a token, finish_arming makes
 * the wait pending, deliver or expire_one ends it, and close returns the outcome and frees the
 * slot. No runtime runs and nothing sleeps, since expire_one takes the current time as an
 * argument. The token ties the steps together, and a stale one must have no effect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>

#include "runtime/wait_table.h"

namespace ostrel::runtime::detail {
namespace {

using namespace std::chrono_literals;

// The table never resumes anything itself; any handle serves to see which one comes back.
const std::coroutine_handle<> handle = std::noop_coroutine();

TEST(WaitTable, FirstReportEndsAPendingWaitAndLaterOnesAreDropped) {
  WaitTable table;
  const Deadline now = Clock::now();
  auto token = table.open(handle, now + 1h);
  EXPECT_TRUE(table.finish_arming(token));
  EXPECT_EQ(table.deliver(token, Wake::ready), handle);
  EXPECT_FALSE(table.deliver(token, Wake::ready));
  EXPECT_FALSE(table.deliver(token, Wake::deadline));
  EXPECT_FALSE(table.earliest()) << "an ended wait keeps no timer";
  EXPECT_EQ(table.close(token), Wake::ready);
  // The cast keeps the token's low 32 bits, which name the slot; the whole tokens may differ
  // although the slot is the same.
  EXPECT_EQ(static_cast<std::uint32_t>(table.open(handle, std::nullopt)),
            static_cast<std::uint32_t>(token))
      << "the slot is free again";
}

// Until finish_arming, deliver has no handle to give back. It stores the outcome instead, and
// finish_arming then returns false to say that the wait is already over.
TEST(WaitTable, ReportDuringArmingEndsTheWaitAtFinish) {
  WaitTable table;
  auto token = table.open(handle, Clock::now() + 1h);
  EXPECT_FALSE(table.deliver(token, Wake::deadline));
  EXPECT_FALSE(table.deliver(token, Wake::ready));  // the first report is the one kept
  EXPECT_FALSE(table.finish_arming(token));
  EXPECT_FALSE(table.earliest());
  EXPECT_EQ(table.close(token), Wake::deadline);
}

TEST(WaitTable, DueTimerEndsThePendingWait) {
  WaitTable table;
  const Deadline now = Clock::now();
  auto later = table.open(handle, now + 2s);
  auto sooner = table.open(handle, now + 1s);
  auto untimed = table.open(handle, std::nullopt);
  for (auto token : {later, sooner, untimed}) EXPECT_TRUE(table.finish_arming(token));
  EXPECT_EQ(table.earliest(), now + 1s);

  std::coroutine_handle<> resume;
  EXPECT_FALSE(table.expire_one(now, resume));
  EXPECT_TRUE(table.expire_one(now + 1s, resume));
  EXPECT_EQ(resume, handle);
  // `later` is due at now + 2s, so a second call at now + 1s finds nothing.
  EXPECT_FALSE(table.expire_one(now + 1s, resume));
  EXPECT_FALSE(table.deliver(sooner, Wake::ready)) << "the timer already ended it";
  EXPECT_EQ(table.close(sooner), Wake::deadline);

  EXPECT_EQ(table.close(later), Wake::deadline);  // closed while pending, as at shutdown
  EXPECT_FALSE(table.earliest()) << "closing removes the timer";
  EXPECT_EQ(table.deliver(untimed, Wake::ready), handle);
  EXPECT_EQ(table.close(untimed), Wake::ready);
}

// Both waits share the low 32 bits, so only the rest of the token tells a late report for the
// first from one for the second.
TEST(WaitTable, TokenOfAClosedWaitDoesNotReachTheSlotsNextWait) {
  WaitTable table;
  auto old_token = table.open(handle, std::nullopt);
  EXPECT_TRUE(table.finish_arming(old_token));
  table.close(old_token);
  auto new_token = table.open(handle, std::nullopt);
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(static_cast<std::uint32_t>(new_token), static_cast<std::uint32_t>(old_token))
      << "the slot is reused";
  EXPECT_TRUE(table.finish_arming(new_token));
  EXPECT_FALSE(table.deliver(old_token, Wake::ready));
  EXPECT_FALSE(table.deliver(0, Wake::ready));
  EXPECT_EQ(table.close(old_token), Wake::deadline);  // a stale close changes nothing
  // Had the stale close freed the slot, this open would have been given it.
  EXPECT_NE(static_cast<std::uint32_t>(table.open(handle, std::nullopt)),
            static_cast<std::uint32_t>(new_token))
      << "the slot is still taken";
  EXPECT_EQ(table.deliver(new_token, Wake::ready), handle);
  table.close(new_token);
}

}  // namespace
}  // namespace ostrel::runtime::detail
