/* Runs one command and writes its wall time and its own peak RSS to a file:
 *
 *     child_usage OUT PROGRAM [ARG...]      OUT gets "<nanoseconds> <peak KiB>\n"
 *
 * A peak RSS read by a large parent (Python) through wait4 is wrong: Linux carries the parent's
 * resident size at fork into the child's ru_maxrss across exec. Forked from this small process,
 * the figure is the command's own, give or take this program's few hundred KiB.
 * Exits with the command's status (128 + signal when it was killed). */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUT PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) {
        perror("wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 2;
    }
    const long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
    fprintf(out, "%lld %ld\n", ns, usage.ru_maxrss);
    if (fclose(out) != 0) return 2;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
