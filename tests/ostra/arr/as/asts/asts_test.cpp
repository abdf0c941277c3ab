/*
 * Checks that slot 0 keeps a separate value per thread: a second thread starts with null, and what
 * it stores does not show in the first. An exchange returns the old value, which a later restore
 * puts back.
 */
#include "ostra/arr/as/asts/asts.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/ostra/pell/pell-core/gam/gam-fixture.h"

namespace {

TEST(Asts, SlotZeroIsPerThread) {
  GosInstance os;
  TIOS_Inst* tios = TIOS_create(nullptr, os.gos, "asts");
  ASSERT_NE(tios, nullptr);
  ASTS_slot_create(tios, 0);
  int a = 0, b = 0;
  EXPECT_EQ(ASTS_get(tios, 0), nullptr);
  ASTS_set(tios, 0, &a);
  std::thread([&] {
    EXPECT_EQ(ASTS_get(tios, 0), nullptr);
    ASTS_set(tios, 0, &b);
    EXPECT_EQ(ASTS_get(tios, 0), &b);
  }).join();
  EXPECT_EQ(ASTS_get(tios, 0), &a);
  void* saved = ASTS_exchange(tios, 0, &b);
  EXPECT_EQ(saved, &a);
  EXPECT_EQ(ASTS_get(tios, 0), &b);
  ASTS_restore(tios, 0, saved);
  EXPECT_EQ(ASTS_get(tios, 0), &a);
  ASTS_clear(tios, 0);
  EXPECT_EQ(ASTS_get(tios, 0), nullptr);
  EXPECT_EQ(ASTS_get(tios, 1), nullptr);  // only slot 0 exists
  ASTS_slot_destroy(tios, 0);
  // Reading a destroyed slot gives null.
  EXPECT_EQ(ASTS_get(tios, 0), nullptr);
  TIOS_destroy(tios);
}

}  // namespace
