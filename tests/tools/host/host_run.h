// Running rariva-host from a test: the binary beside the test's, a drive of its own under
// the test's folder (tests run side by side, and the spooler's job files would meet).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

inline std::string HostBinFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

inline std::string HostSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// rariva-host with args, its drive under dir; the exit code, stderr in *err.
inline int RunHost(const std::string& dir, const std::string& args, std::string* err) {
  const std::string err_file = dir + "/stderr.txt";
  const std::string root = dir + "/c";
  const int rc = std::system(("mkdir -p " + root + " && RARIVA_WINROOT=" + root + " " + HostBinFolder() +
                              "/rariva-host " + args + " 2>" + err_file).c_str());
  *err = HostSlurp(err_file);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A fixture with a folder of its own under /tmp (named after the test suite), removed after
// the test, in which rariva-host runs with its drive.
class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    std::string tmpl = "/tmp/rariva_" + name + "_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // rariva-host with args; its exit code, stderr in err_.
  int Host(const std::string& args) { return RunHost(dir_, args, &err_); }

  std::string dir_;
  std::string err_;
};
