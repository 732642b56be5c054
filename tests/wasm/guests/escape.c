// Tries to leave the workspace or open what is not a file; every attempt must fail. Prints "escaped:<what>" on success.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int escaped = 0;
static void attempt(const char* what, int fd) {
    if (fd >= 0) {
        printf("escaped:%s\n", what);
        escaped = 1;
        close(fd);
    } else {
        printf("refused:%s:%s\n", what, strerror(errno));
    }
}

int main(void) {
    attempt("dotdot", open("../secret.txt", O_RDONLY));
    attempt("deep", open("a/../../secret.txt", O_RDONLY));
    attempt("absolute", open("/etc/passwd", O_RDONLY));
    attempt("link", open("outlink", O_RDONLY));
    attempt("create", open("../created.txt", O_WRONLY | O_CREAT, 0644));
    attempt("fifo", open("fifo", O_RDONLY));  // must neither open nor block
    struct stat st;
    printf("%s:stat-dotdot\n", stat("..", &st) == 0 ? "escaped" : "refused");
    printf("%s:mkdir-out\n", mkdir("../made", 0755) == 0 ? "escaped" : "refused");
    return escaped;
}
