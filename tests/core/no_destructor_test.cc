#include "core/no_destructor.h"

#include <gtest/gtest.h>

#include <string>

namespace OST {
namespace {

struct Counted {
  Counted(std::string text, int* destroyed) : text(std::move(text)), destroyed(destroyed) {}
  ~Counted() { ++*destroyed; }
  std::string text;
  int* destroyed;
};

TEST(NoDestructor, BuildsWithTheArgumentsAndNeverDestroys) {
  int destroyed = 0;
  {
    // Short texts: the string's own buffer holds them, so the holder on the
    // stack leaves nothing on the heap for a leak checker to find.
    NoDestructor<Counted> held("kept", &destroyed);
    EXPECT_EQ(held->text, "kept");
    (*held).text += "!";
    EXPECT_EQ(held.Get()->text, "kept!");
  }
  EXPECT_EQ(destroyed, 0);
}

TEST(NoDestructor, AFunctionLocalHolderIsBuiltOnce) {
  const auto instance = [] {
    static NoDestructor<std::string> text("once");
    return text.Get();
  };
  EXPECT_EQ(instance(), instance());
  EXPECT_EQ(*instance(), "once");
}

}  // namespace
}  // namespace OST
