#pragma once
// Environment variables set for a scope, beside the scratch folder of every test.
#include <stdlib.h>

#include <optional>
#include <string>

#include "support/scratch_dir.h"

namespace vz::test {

// Sets (or unsets, with nothing) a variable and puts the old value back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vz::test
