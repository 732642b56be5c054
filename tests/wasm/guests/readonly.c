// Reads in a read-only workspace and tries to change it.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

int main(void) {
    FILE* in = fopen("input.txt", "r");
    printf("read=%s\n", in ? "ok" : strerror(errno));
    if (in) fclose(in);
    FILE* out = fopen("new.txt", "w");
    printf("write=%s\n", out ? "ok" : strerror(errno));
    printf("mkdir=%s\n", mkdir("d", 0755) == 0 ? "ok" : strerror(errno));
    printf("unlink=%s\n", remove("input.txt") == 0 ? "ok" : strerror(errno));
    return 0;
}
