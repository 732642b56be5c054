/* The benchmark client's own ceiling: a server that does no work. It answers every line that has an
 * "id": with the reply held in REPLY_FILE, its "id":0 replaced by the request's (integer) id, and
 * writes nothing for other lines. Run under stdio_bench.mjs with a reply captured from a real
 * server, its rate is what the client and the pipes allow at most for a reply of that size.
 * Given DIR and FILE, it also does for every request the least file work a confined reader must
 * do (open FILE beneath DIR without following magic links, fstat, read, close) and throws the
 * bytes away: the ceiling of any server that reads the file on each call.
 * Usage: canned_reply REPLY_FILE [DIR FILE] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int write_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w < 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static int read_beneath(int dir, const char* name) {
    static char bytes[1 << 20];
    struct open_how how = {.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC,
                           .resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS};
    int fd = (int)syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd < 0) return -1;
    struct stat st;
    int ok = fstat(fd, &st) == 0 && st.st_size < (off_t)sizeof bytes &&
             read(fd, bytes, (size_t)st.st_size + 1) == st.st_size;
    close(fd);
    return ok ? 0 : -1;
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: canned_reply REPLY_FILE [DIR FILE]\n");
        return 2;
    }
    int dir = -1;
    if (argc == 4 && (dir = open(argv[2], O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
        perror(argv[2]);
        return 2;
    }
    static char reply[1 << 16], in[1 << 20], out[(1 << 16) + 32];
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 2;
    }
    size_t reply_len = fread(reply, 1, sizeof reply - 1, f);
    fclose(f);
    reply[reply_len] = '\0';
    const char* id = strstr(reply, "\"id\":0");
    if (!id) {
        fprintf(stderr, "%s: no \"id\":0 in the reply\n", argv[1]);
        return 2;
    }
    const size_t head = (size_t)(id - reply) + 5, tail = head + 1;
    size_t have = 0;
    for (;;) {
        ssize_t n = read(0, in + have, sizeof in - have);
        if (n <= 0) return 0;
        have += (size_t)n;
        char* line = in;
        char* nl;
        while ((nl = memchr(line, '\n', (size_t)(in + have - line)))) {
            *nl = '\0';
            const char* at = strstr(line, "\"id\":");
            size_t digits = 0;
            if (at) {
                at += 5;
                while (at[digits] >= '0' && at[digits] <= '9' && digits < 20) digits++;
            }
            if (digits) {
                if (dir >= 0 && read_beneath(dir, argv[3]) != 0) {
                    perror(argv[3]);
                    return 1;
                }
                memcpy(out, reply, head);
                memcpy(out + head, at, digits);
                memcpy(out + head + digits, reply + tail, reply_len - tail);
                if (write_all(out, head + digits + reply_len - tail) != 0) return 1;
            }
            line = nl + 1;
        }
        have = (size_t)(in + have - line);
        memmove(in, line, have);
    }
}
