#include <gtest/gtest.h>

#include "throttle.hpp"

using namespace juvb;

TEST(Throttle, SpendsABudgetPerKeyAndRefillsItEvenly) {
  Throttle t(Budget{3, 30});  // 3 at once, then one every 10 s
  long long retry = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.take("10.0.0.1", 0));
  EXPECT_FALSE(t.take("10.0.0.1", 0, &retry));
  EXPECT_EQ(retry, 10);
  EXPECT_TRUE(t.take("10.0.0.2", 0));  // another address has its own budget
  EXPECT_FALSE(t.take("10.0.0.1", 9'000, &retry));
  EXPECT_EQ(retry, 1);
  EXPECT_TRUE(t.take("10.0.0.1", 10'000));
  EXPECT_FALSE(t.take("10.0.0.1", 10'000));
  // A long pause refills it to the budget, not beyond.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.take("10.0.0.1", 1'000'000));
  EXPECT_FALSE(t.take("10.0.0.1", 1'000'000));
}

TEST(Throttle, ForgetsAddressesWhoseBudgetIsFullAgain) {
  Throttle t(Budget{1, 10});
  for (int i = 0; i < 5000; ++i) t.take("a" + std::to_string(i), 5'000);
  EXPECT_EQ(t.tracked(), 5000u);  // all spent: none may be forgotten
  EXPECT_FALSE(t.take("a1", 6'000));
  t.take("late", 15'000);          // ten seconds on, every bucket is full again
  EXPECT_EQ(t.tracked(), 1u);
}

TEST(Throttle, BudgetSettings) {
  const Budget fallback{7, 70};
  const struct {
    const char* text;
    double count, seconds;
  } cases[] = {{"20/3600", 20, 3600}, {"1/0.5", 1, 0.5}, {"0/10", 7, 70}, {"5", 7, 70},
               {"5/", 7, 70},         {"x/10", 7, 70},  {"5/-1", 7, 70}, {"5/10s", 7, 70}};
  for (const auto& c : cases) {
    const Budget b = parse_budget(c.text, fallback);
    EXPECT_EQ(b.count, c.count) << c.text;
    EXPECT_EQ(b.seconds, c.seconds) << c.text;
  }
}
