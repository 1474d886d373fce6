// Every unit test runs with HOME and the XDG folders in a private temporary folder, so whatever the
// code under test creates from them by default (the kept videos folder, say) never lands in a real home.
#include <gtest/gtest.h>

#include <memory>

#include "fakes.h"

namespace {

class PrivateHome final : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<lw::testing::TempHome>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<lw::testing::TempHome> home_;
};

[[maybe_unused]] const auto* const installed = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
