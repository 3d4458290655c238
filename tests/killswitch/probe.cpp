// The allowed program of the tests: copied to the path a kill switch allows (and to one it does
// not), it tries one connection and prints what became of it.
//   probe [--wait FIFO] tcp|udp HOST PORT      (after "ready", waits for a byte on the FIFO)
//   probe [--wait FIFO] spawn PATH ARGS...     (a child runs PATH; its exit status is this one's)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "killswitch/reach.h"

using tw::killswitch::test::Reach;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--wait") {
    std::printf("ready %d %s\n", int(getpid()), args[1].c_str());
    std::fflush(stdout);
    FILE* go = std::fopen(args[1].c_str(), "r");
    if (!go || std::fgetc(go) == EOF) return 2;
    std::fclose(go);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() >= 2 && args[0] == "spawn") {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> child;
      for (size_t i = 1; i < args.size(); ++i) child.push_back(args[i].data());
      child.push_back(nullptr);
      execv(child[0], child.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (args.size() != 3) return 2;
  Reach r = tw::killswitch::test::ReachBy(args[0], args[1], std::stoi(args[2]));
  std::printf("%s\n", tw::killswitch::test::ReachName(r));
  std::fflush(stdout);
  return r == Reach::Pass ? 0 : 1;
}
