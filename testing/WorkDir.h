#ifndef RANVELT_TESTING_WORKDIR_H
#define RANVELT_TESTING_WORKDIR_H

// A fresh directory under /tmp that is the working directory while a
// WorkDir lives (the program keeps calibration.dat and its snapshots in the
// working directory). Its destructor goes back to the previous directory and
// removes the new one with everything in it.

#include <stdlib.h>

#include <filesystem>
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
  }

  ~WorkDir() {
    std::error_code error;
    std::filesystem::current_path(previous_, error);
    std::filesystem::remove_all(path_, error);
  }

  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::string path_;
};

#endif  // RANVELT_TESTING_WORKDIR_H
