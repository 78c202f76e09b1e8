// The CPU time of one command, to the microsecond: /usr/bin/time rounds to
// hundredths, a tenth of what a download of 1 GiB over plain HTTP costs.
//   cpu_time COMMAND [ARGUMENT...]
// Prints "USER SYSTEM" in seconds on stderr once the command ends; its
// output goes where it would have gone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: cpu_time COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("cpu_time: fork");
        return 1;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        std::perror("cpu_time: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("cpu_time: wait");
        return 1;
    }
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    std::fprintf(stderr, "%.6f %.6f\n", seconds(usage.ru_utime), seconds(usage.ru_stime));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
