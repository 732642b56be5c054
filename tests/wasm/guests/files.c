// Exercises the workspace through the WASI path and descriptor calls; prints one line per step.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The condition is evaluated before the call, so errno still holds the reason of a system call
// that has just failed. A failed step does not end the program, and later lines are still printed.
static void step(const char* what, int ok) { printf("%s=%s%s%s\n", what, ok ? "ok" : "fail", ok ? "" : ":", ok ? "" : strerror(errno)); }

int main(void) {
    FILE* in = fopen("input.txt", "r");
    char buf[128] = {0};
    if (in) {
        fgets(buf, sizeof buf, in);
        fclose(in);
    }
    printf("input=%s\n", in ? buf : "(none)");

    step("mkdir", mkdir("out", 0755) == 0);
    FILE* f = fopen("out/result.txt", "w");
    step("create", f != NULL);
    if (f) {
        fprintf(f, "written by wasm\n");
        fclose(f);
    }
    f = fopen("out/result.txt", "a");
    if (f) {
        fputs("appended\n", f);
        fclose(f);
    }
    struct stat st;
    step("stat", stat("out/result.txt", &st) == 0 && st.st_size == 25 && S_ISREG(st.st_mode));
    int fd = open("out/result.txt", O_RDONLY);
    char back[64] = {0};
    // Offset 11 skips "written by ", and seven bytes from there cross the line end into the
    // appended text. The zeroed buffer supplies the terminator strcmp needs.
    step("pread", fd >= 0 && pread(fd, back, 7, 11) == 7 && strcmp(back, "wasm\nap") == 0);
    step("seek", fd >= 0 && lseek(fd, 0, SEEK_END) == 25);
    close(fd);
    step("rename", rename("out/result.txt", "out/renamed.txt") == 0);
    DIR* d = opendir("out");
    int seen = 0;
    if (d) {
        struct dirent* e;
        while ((e = readdir(d))) seen += strcmp(e->d_name, "renamed.txt") == 0;
        closedir(d);
    }
    step("readdir", seen == 1);
    f = fopen("scratch.txt", "w");
    if (f) fclose(f);
    step("unlink", unlink("scratch.txt") == 0 && access("scratch.txt", F_OK) != 0);
    // Seven bytes leave just "written".
    step("truncate", truncate("out/renamed.txt", 7) == 0 && stat("out/renamed.txt", &st) == 0 && st.st_size == 7);
    struct timespec ts;
    step("clock", clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec > 1600000000);
    unsigned char rnd[16] = {0};
    arc4random_buf(rnd, sizeof rnd);
    int nonzero = 0;
    for (int i = 0; i < 16; ++i) nonzero |= rnd[i];
    // Sixteen random bytes are all zero with a chance of 1 in 2^128, so a zero result means the
    // buffer was not filled.
    step("random", nonzero != 0);
    return 0;
}
