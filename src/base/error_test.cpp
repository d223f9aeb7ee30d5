/*
 * Checks that errors compare by identity and not by text, that wrapping keeps earlier errors
 * reachable through the cause chain, and that a Result holds either a value or an error. Errors
 * are built in layers and then searched with Is and As.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace cwent::base {
namespace {

struct PortPayload {
  int port;
};

TEST(ErrorTest, SuccessAndIdentity) {
  const Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(ok.cause().ok());

  const Error a = Error::New("same text");
  const Error copy = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, copy);
  EXPECT_TRUE(copy.Is(a));
  EXPECT_FALSE(a == Error::New("same text"));
  EXPECT_FALSE(a.Is(Error::New("same text")));
  // Success matches success alone: an empty target is not found in a non-empty chain.
  EXPECT_FALSE(a.Is(ok));
  EXPECT_TRUE(ok.Is(ok));
}

TEST(ErrorTest, WrapKeepsTheChain) {
  const Error root = Error::WithPayload(PortPayload{443}, "port in use");
  const Error once = Wrap("listen", root);
  const Error twice = Wrap("start", once);
  EXPECT_EQ(twice.message(), "start: listen: port in use");
  EXPECT_TRUE(twice.Is(root));
  EXPECT_TRUE(twice.Is(once));
  // The search runs from the outer error towards its causes, so the inner one does not find its
  // wrapper.
  EXPECT_FALSE(once.Is(twice));
  EXPECT_EQ(twice.cause(), once);
  ASSERT_NE(twice.As<PortPayload>(), nullptr);
  EXPECT_EQ(twice.As<PortPayload>()->port, 443);
  EXPECT_EQ(twice.As<int>(), nullptr);
  EXPECT_TRUE(Wrap("ctx", Error()).ok());
}

TEST(ErrorTest, WithCauseKeepsMessageAsGiven) {
  const Error cause = Error::New("inner");
  const Error e = Error::WithCause("outer only", cause);
  EXPECT_EQ(e.message(), "outer only");
  EXPECT_TRUE(e.Is(cause));
}

TEST(ResultTest, ValueOrError) {
  Result<std::string> good(std::string("v"));
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.error().ok());
  EXPECT_EQ(*good, "v");
  EXPECT_EQ(good->size(), 1u);
  EXPECT_EQ(good.value_or("x"), "v");
  // value() on an rvalue yields T&&, so the string is moved out; good is not read after this.
  const std::string moved = std::move(good).value();
  EXPECT_EQ(moved, "v");

  const Error boom = Error::New("boom");
  Result<std::string> bad(boom);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), boom);
  EXPECT_EQ(bad.value_or("x"), "x");
}

}  // namespace
}  // namespace cwent::base
