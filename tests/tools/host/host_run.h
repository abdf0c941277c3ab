// Running rariva-host from a test: the binary beside the test's, a drive of its own under
// the test's folder (tests run side by side, and the spooler's job files would meet).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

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
