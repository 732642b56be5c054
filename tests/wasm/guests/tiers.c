#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
// Arguments, the clock, a file written and read back, standard input and output: without printf.
int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        write(1, argv[i], strlen(argv[i]));
        write(1, "\n", 1);
    }
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 2;
    int fd = open("note.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return 3;
    write(fd, "kept\n", 5);
    close(fd);
    char buf[64];
    fd = open("note.txt", O_RDONLY);
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n > 0) write(1, buf, (size_t)n);
    n = read(0, buf, sizeof buf);
    if (n > 0) write(2, buf, (size_t)n);
    return argc > 2 ? 7 : 0;
}
