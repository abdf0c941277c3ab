// Runs this test binary again as a child process with only filter's tests and extra
// environment entries, for tests that need a second process beside their own.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The child's process id, or -1 when it could not be started.
inline pid_t SpawnSelf(const std::string& filter, const std::vector<std::string>& extra_env) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  std::vector<std::string> entries = extra_env;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (std::string& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  std::string arg = "--gtest_filter=" + filter;
  char* argv[] = {self, arg.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self, nullptr, nullptr, argv, env.data()) != 0) return -1;
  return child;
}

// Runs the child to its end: its exit status, or -1 when it could not run.
inline int RunSelf(const std::string& filter, const std::vector<std::string>& extra_env) {
  const pid_t child = SpawnSelf(filter, extra_env);
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
