#ifndef RANVELT_TESTING_WORKDIR_H
#define RANVELT_TESTING_WORKDIR_H

// A fresh directory under /tmp that is the working directory while a
// WorkDir lives (the program keeps calibration.dat and its snapshots in the
// working directory). Its destructor goes back to the previous directory and
// removes the new one with everything in it. While it lives, the program's
// state (XDG_STATE_HOME: where it notes its last save) is kept beside it, in
// /tmp/<prefix>-XXXXXX-state, not in the home directory.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

class WorkDir {
 public:
  // `prefix` names the directory: /tmp/<prefix>-XXXXXX.
  explicit WorkDir(const std::string& prefix) : previous_(std::filesystem::current_path()) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
    std::filesystem::current_path(path_);
    if (const char* state = getenv("XDG_STATE_HOME")) previousState_ = state;
    setenv("XDG_STATE_HOME", (path_ + "-state").c_str(), 1);
  }

  ~WorkDir() {
    std::error_code error;
    std::filesystem::current_path(previous_, error);
    std::filesystem::remove_all(path_, error);
    std::filesystem::remove_all(path_ + "-state", error);
    if (previousState_) {
      setenv("XDG_STATE_HOME", previousState_->c_str(), 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
  }

  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::string path_;
  std::optional<std::string> previousState_;
};

#endif  // RANVELT_TESTING_WORKDIR_H
