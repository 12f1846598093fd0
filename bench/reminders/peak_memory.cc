// Runs a command and writes its peak resident set, in KB, to a file:
//
//   peak_memory OUTPUT-FILE COMMAND [ARG...]
//
// A process's peak resident set survives exec, so a child started directly
// by a large parent reports at least the parent's size. Started from this
// small program instead, the figure is the command's own. Standard input,
// output and error pass through; the exit status is the command's.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT-FILE COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  pid_t child = 0;
  if (posix_spawn(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::perror(argv[2]);
    return 127;
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) return 127;
  if (FILE* output = std::fopen(argv[1], "w")) {
    std::fprintf(output, "%ld\n", usage.ru_maxrss);
    std::fclose(output);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
