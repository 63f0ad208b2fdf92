/*
 * Drives a PrincipalSlot through reserving, releasing, completing and changing its bound key, with
 * no session or process behind it. Each test seeds the key, an optional reservation and the access
 * flag directly, then takes one step at a time and reads state() back. Reserving closes access and
 * a later release or bind can open it again, so the order of calls decides whether require_key()
 * returns the key or an error.
 */
#include "terminals/runtime/principal_slot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zentravo::terminals::principal_slot_test {
namespace {

TransitionReservation reservation_of(std::string token, bool resume_access) {
  return TransitionReservation{std::move(token), "owner", resume_access, false,
                               TransitionKind::context_change};
}

// Access comes back after a cancelled or failed transition only when it was open when the transition
// was reserved and a principal is still bound; a reservation always closes it.
TEST(PrincipalSlot, ReleasingAReservationReopensAccessOnlyForABoundKeyThatHadIt) {
  struct Row {
    bool resume_access;
    std::optional<std::string> key;
    bool access_after;
  };
  const Row rows[] = {
      {true, "owner", true},
      {true, std::nullopt, false},
      {false, "owner", false},
  };
  for (const auto& row : rows) {
    PrincipalSlot slot;
    // Access is seeded open, so the closed flag read after reserve() is the work of the
    // reservation itself.
    slot.seed_for_test({row.key, std::nullopt, true});
    slot.reserve(reservation_of("t", row.resume_access));
    EXPECT_FALSE(slot.state().access_open);
    EXPECT_EQ(slot.reserved_resume_access(), row.resume_access);
    // The flag alone is not enough: the second row passes true but has no key, and access stays
    // closed.
    slot.release_reservation(row.resume_access);
    EXPECT_FALSE(slot.state().reservation);
    EXPECT_EQ(slot.state().access_open, row.access_after) << row.resume_access << row.key.has_value();
    EXPECT_EQ(slot.state().principal_key, row.key);
  }
}

TEST(PrincipalSlot, CompletingMarksOnlyItsOwnReservationAndKeepsAccessClosed) {
  PrincipalSlot slot;
  // The seed asks for open access beside a reservation, yet access must read closed after a
  // completion, whichever token that names.
  slot.seed_for_test({"owner", reservation_of("mine", true), true});
  EXPECT_FALSE(slot.reservation_with_token("other"));
  slot.complete_reservation("other");
  EXPECT_FALSE(slot.state().reservation->committed);
  EXPECT_FALSE(slot.state().access_open);

  slot.complete_reservation("mine");
  ASSERT_TRUE(slot.reservation_with_token("mine"));
  EXPECT_TRUE(slot.reservation_with_token("mine")->committed);
  EXPECT_FALSE(slot.state().access_open);
  // The reservation was made with its resume flag true; once discarded, the flag reads false.
  slot.discard_reservation();
  EXPECT_FALSE(slot.reserved_resume_access());
}

TEST(PrincipalSlot, AChangeIsRefusedWhileReservedAndOtherwiseClosesAccessUntilBound) {
  PrincipalSlot slot;
  slot.seed_for_test({"old", reservation_of("t", true), false});
  EXPECT_EQ(slot.begin_change("new").error().text, "a confirmed terminal transition is already in progress");

  slot.seed_for_test({"old", std::nullopt, true});
  auto same = slot.begin_change("old");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->unchanged);
  EXPECT_TRUE(slot.state().access_open);

  // A real change reports the key it replaces and leaves access closed, so require_key() fails
  // until bind() names the new key.
  auto other = slot.begin_change("new");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->unchanged);
  EXPECT_EQ(other->previous_key, "old");
  EXPECT_EQ(slot.require_key().error().text, "terminal access is paused during the account transition");
  slot.bind("new");
  EXPECT_EQ(*slot.require_key(), "new");

  // Nothing bound and access closed is already what clearing asks for.
  slot.bind(std::nullopt);
  EXPECT_TRUE(slot.begin_change(std::nullopt)->unchanged);
  EXPECT_EQ(slot.require_key().error().text, "terminal access is paused during the account transition");
}

}  // namespace
}  // namespace zentravo::terminals::principal_slot_test
