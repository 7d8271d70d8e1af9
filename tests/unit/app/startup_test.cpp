/*
 * Checks that build_context_on_thread runs its builder on a separate, named thread with a large
 * stack and returns the result, and that a MalformedLiteral thrown there ends the process with
 * code 101.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "app/run.hpp"

namespace {

TEST(ContextThread, RunsTheBuilderOnItsOwnThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  // Linux limits thread names to 16 bytes including the final NUL; "gen-app-context" has 15
  // characters and just fits.
  char name[16] = {};
  pthread_t builder_thread{};
  auto context = app::build_context_on_thread([&] {
    builder_thread = pthread_self();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return config::build_context();
  });
  EXPECT_EQ(context.config.identifier, "rozi.kelmora.tavrinco");
  EXPECT_FALSE(pthread_equal(builder_thread, pthread_self()));
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "gen-app-context");
}

TEST(ContextThreadDeathTest, AMalformedLiteralExitsWith101AndOneLine) {
  // This style runs the test binary afresh for the child process, which avoids forking while other
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(app::build_context_on_thread(
                  []() -> config::AppContext { throw config::MalformedLiteral("invalid URL `https//x`"); }),
              ::testing::ExitedWithCode(101),
              "^the generated application context failed during creation: invalid URL `https//x`\n$");
}

}  // namespace
