/*
 * Checks the error chain: context() puts a new message on top and keeps the older ones as causes,
 * display() shows only the top, alternate() joins every message with ": ", and report() prints the
 * top and then a "Caused by:" block whose entries are numbered only when there are two or more.
 */
#include "zephrun_routing/error.hpp"

#include <gtest/gtest.h>

using zephrun_routing::Error;
using zephrun_routing::Result;

TEST(Error, DisplayAlternateAndCauses) {
  Error e = Error("Failed to open graph file: /x.bin").caused_by("No such file or directory (os error 2)");
  e = std::move(e).context("open global graph /x.bin");
  EXPECT_EQ(e.display(), "open global graph /x.bin");
  EXPECT_EQ(e.alternate(), "open global graph /x.bin: Failed to open graph file: /x.bin: No such file or directory (os error 2)");
  // causes() leaves out the top message, so the two here are the file message and the OS message.
  EXPECT_EQ(e.causes().size(), 2u);
}

TEST(Error, ReportLayouts) {
  EXPECT_EQ(Error("--spine-global-graph and --spine-overlay are required").report(),
            "Error: --spine-global-graph and --spine-overlay are required\n");
  EXPECT_EQ(std::move(Error("inner")).context("outer").report(), "Error: outer\n\nCaused by:\n    inner\n");
  Error three = std::move(Error("a\nb")).context("mid");
  three = std::move(three).context("top");
  EXPECT_EQ(three.report(), "Error: top\n\nCaused by:\n    0: mid\n    1: a\n       b\n");
}

TEST(Result, ValueErrorAndContext) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("boom");
  bad = std::move(bad).context("while testing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().alternate(), "while testing: boom");
  Result<int> still_good = std::move(good).context("unused");
  EXPECT_EQ(*still_good, 5);
}
