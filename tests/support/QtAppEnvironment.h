// A Qt application object of type App for a whole test program, made before
// the first test and deleted after the last; register it with
// ::testing::AddGlobalTestEnvironment.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace testsupport {

template <class App>
class QtAppEnvironment : public ::testing::Environment {
 public:
  explicit QtAppEnvironment(std::string name) : name_(std::move(name)) {}
  void SetUp() override { app_ = new App(argc_, argv_); }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  // Qt keeps argc and argv for the application's lifetime.
  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {name_.data(), nullptr};
  App* app_ = nullptr;
};

}  // namespace testsupport
