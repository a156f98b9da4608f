#include <gtest/gtest.h>
#include "normalizer.h"
using namespace quorin;
TEST(Smoke, Example) {
  StringTable c{{"x","y"},{"y","z"}}; StringTable l{{"y","pq"},{"x","!"}};
  auto n = from_string_tables(c, l, std::nullopt);
  EXPECT_EQ(n.normalize(std::string_view("xy")).view(), "pqz");
  auto n2 = from_string_tables({}, {}, 1);
  EXPECT_EQ(n2.normalize(std::string_view("aaabbb  cc")).view(), "ab  c");
}
