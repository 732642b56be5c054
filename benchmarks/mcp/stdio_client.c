/* One-at-a-time MCP calls over stdio from a native client, so that the client is not what limits
 * the figure. Starts the server command, does the initialize handshake, makes 200 warm-up calls,
 * then N calls one at a time: each request is written after the reply to the previous one was
 * read. A reply counts when it carries the request's id and a "result" (an "error", or a result
 * with "isError": true, is counted as an error). Prints one JSON line like stdio_bench.mjs.
 * Usage: stdio_client <label> <tool|ping> <arguments JSON> <N> -- <command> [args...] */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* This process's ends of the two pipes: requests are written to the first, replies read from the
   second. */
static int to_server, from_server;
/* Stays 0 until the fork. die() checks for a positive value because kill() with 0 would signal the
   whole process group, and with -1 every process it may reach. */
static pid_t server;
static char in[1 << 22];
/* The unread bytes are in[in_start, in_end). They may hold several lines, or a line whose end has
   not arrived. */
static size_t in_start, in_end;

static void die(const char* what) {
    fprintf(stderr, "stdio_client: %s\n", what);
    if (server > 0) kill(server, SIGKILL);
    exit(1);
}

/* A pipe may accept only part of the data, so this loops until all of it is written. SIGPIPE is
   ignored in main, so a server that has exited shows up here as a failed write. */
static void write_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(to_server, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) die("writing to the server failed (did it exit?)");
        p += w;
        n -= (size_t)w;
    }
}

/* The next line from the server, without its newline, NUL-terminated in place. */
static char* read_line(size_t* len) {
    for (;;) {
        char* nl = memchr(in + in_start, '\n', in_end - in_start);
        if (nl) {
            /* Points into the shared buffer, so the line is valid only until the next call, which
               may move or overwrite it. */
            char* line = in + in_start;
            *len = (size_t)(nl - line);
            *nl = '\0';
            in_start = (size_t)(nl - in) + 1;
            return line;
        }
        /* No whole line is left, so the partial one moves to the front to make room. With in_start
           100 and in_end 130, 30 bytes move to offset 0. */
        if (in_start > 0) {
            memmove(in, in + in_start, in_end - in_start);
            in_end -= in_start;
            in_start = 0;
        }
        /* The data starts at offset 0 by now, so a full buffer means a single unfinished line.
           Going on would ask read for 0 bytes and mistake the answer for end of file. */
        if (in_end == sizeof in - 1) die("a reply line longer than 4 MiB");
        ssize_t n = read(from_server, in + in_end, sizeof in - 1 - in_end);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("the server closed its output");
        in_end += (size_t)n;
    }
}

/* A small JSON scanner: enough to walk an object's members and skip any value. */
static const char* ws(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    return p;
}

/* Returns the position just past the closing quote, or NULL if the text ends first. */
static const char* skip_string(const char* p) { /* at the opening quote */
    for (p++;;) {
        p += strcspn(p, "\"\\"); /* runs at a time: a reply's text is most of its bytes */
        if (*p == '"') return p + 1;
        /* Both tests stop at the terminator, so the two-byte step below cannot jump over it. */
        if (!*p || !p[1]) return NULL;
        p += 2; /* a backslash and the byte it escapes */
    }
}

/* Returns the position after one value of any kind, or NULL if it is malformed or cut short. It
   recurses for nested values, and the depth limit bounds the stack a deeply nested reply can use. */
static const char* skip_value(const char* p, int depth) {
    p = ws(p);
    if (*p == '"') return skip_string(p);
    if (*p == '{' || *p == '[') {
        if (depth > 200) return NULL;
        char close = *p == '{' ? '}' : ']';
        p = ws(p + 1);
        if (*p == close) return p + 1;
        for (;;) {
            /* One loop serves both containers; only objects have a key and colon before each
               value. */
            if (close == '}') {
                if (*p != '"' || !(p = skip_string(p))) return NULL;
                p = ws(p);
                if (*p++ != ':') return NULL;
            }
            if (!(p = skip_value(p, depth + 1))) return NULL;
            p = ws(p);
            if (*p == close) return p + 1;
            if (*p++ != ',') return NULL;
            p = ws(p);
        }
    }
    /* A number or literal is taken as a run of allowed characters, without checking its grammar.
       The test for the terminator is needed because strchr also finds the NUL that ends its set.
       An empty run is an error. */
    const char* start = p;
    while (*p && strchr("+-.0123456789eEtruefalsn", *p)) p++;
    return p > start ? p : NULL;
}

/* Both pointers lead into the line itself. The key is not NUL-terminated and keeps its escapes as
   sent; the value has no length and runs on into the rest of the line. */
struct member { const char* key; size_t key_len; const char* value; };

/* Calls each(member) for the members of the object at p; returns 0 if it is not a whole object. */
static int members(const char* p, void (*each)(const struct member*, void*), void* ctx) {
    p = ws(p);
    if (*p++ != '{') return 0;
    p = ws(p);
    if (*p == '}') return 1;
    for (;;) {
        if (*p != '"') return 0;
        const char* key_end = skip_string(p);
        if (!key_end) return 0;
        /* key_end is past the closing quote, so both quotes are taken off: "id" spans 4 bytes and
           gives a length of 2. */
        struct member m = {p + 1, (size_t)(key_end - p - 2), NULL};
        p = ws(key_end);
        if (*p++ != ':') return 0;
        m.value = ws(p);
        /* The value is skipped before the callback runs, so a callback sees only values that were
           scanned to their end. Members before a later error have already been reported. */
        if (!(p = skip_value(p, 0))) return 0;
        each(&m, ctx);
        p = ws(p);
        if (*p == '}') return 1;
        if (*p++ != ',') return 0;
        p = ws(p);
    }
}

static int key_is(const struct member* m, const char* key) {
    return m->key_len == strlen(key) && memcmp(m->key, key, m->key_len) == 0;
}

struct reply { int has_id; long long id; int has_result, has_error, is_error; };

static void result_member(const struct member* m, void* ctx) {
    /* Compares a prefix because the value is not terminated after its last character. */
    if (key_is(m, "isError") && strncmp(m->value, "true", 4) == 0) ((struct reply*)ctx)->is_error = 1;
}

static void reply_member(const struct member* m, void* ctx) {
    struct reply* r = ctx;
    if (key_is(m, "id")) {
        char* end;
        errno = 0;
        r->id = strtoll(m->value, &end, 10);
        /* The id counts only if digits were read, the number fits, and no fraction or exponent
           follows. So 7 is accepted, while "7", null and 7.0 are not. */
        r->has_id = end > m->value && errno == 0 && !strchr(".eE", *end);
    } else if (key_is(m, "result")) {
        r->has_result = 1;
        /* Looks only at the direct members of the result, so an isError deeper in its content, or
           inside a text, does not count. */
        if (*m->value == '{') members(m->value, result_member, r);
    } else if (key_is(m, "error")) {
        r->has_error = 1;
    }
}

static long long errors, other_lines;
static char first_error[301];

/* Reads lines until the reply to `id`; other lines (notifications, stale ids) are counted and skipped. */
static void await_reply(long long id) {
    for (;;) {
        size_t len;
        char* line = read_line(&len);
        struct reply r = {0};
        if (!members(line, reply_member, &r)) die("a reply line that is not a JSON object");
        if (!r.has_id || r.id != id) {
            other_lines++;
            continue;
        }
        /* A failed call is only counted, and the caller goes on; whoever needs success checks
           `errors` afterwards. */
        if (r.has_error || !r.has_result || r.is_error) {
            /* Only the first failure is copied, cut to 300 bytes. The copy is needed because the
               line's buffer is reused. */
            if (errors++ == 0) snprintf(first_error, sizeof first_error, "%s", line);
        }
        return;
    }
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* CPU time the server has used so far, all its threads, in nanoseconds. */
static double server_cpu_ns(void) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)server);
    DIR* d = opendir(path);
    if (!d) die("cannot read the server's threads");
    double total = 0;
    struct dirent* e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.') continue;
        char file[320];
        snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", (int)server, e->d_name);
        FILE* f = fopen(file, "r");
        /* A thread can exit between the listing and this open, so a missing file is skipped. */
        if (!f) continue;
        unsigned long long ns;
        /* The first field of schedstat is the time spent on a CPU, in nanoseconds. */
        if (fscanf(f, "%llu", &ns) == 1) total += (double)ns;
        fclose(f);
    }
    closedir(d);
    return total;
}

/* VmHWM is the kernel's high-water mark of resident memory, in KiB. The result is 0 if it cannot
   be read. */
static double peak_rss_mib(void) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)server);
    FILE* f = fopen(path, "r");
    double kib = 0;
    if (f) {
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "VmHWM: %lf", &kib) == 1) break;
        fclose(f);
    }
    return kib / 1024;
}

/* Returns the sign from two comparisons; a difference such as 0.3 converted to int would become 0
   and read as equal. */
static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double self_cpu_us(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

int main(int argc, char** argv) {
    if (argc < 7 || strcmp(argv[5], "--") != 0) {
        fprintf(stderr, "usage: stdio_client <label> <tool|ping> <arguments JSON> <N> -- <command> [args...]\n");
        return 2;
    }
    const char *label = argv[1], *tool = argv[2], *arguments = argv[3];
    char* end;
    long n = strtol(argv[4], &end, 10);
    /* The first test rejects trailing text such as "10x"; an empty argument parses as 0 and fails
       the second. */
    if (*end || n < 1) die("N must be a positive integer");
    signal(SIGPIPE, SIG_IGN);

    int down[2], up[2];
    /* Close-on-exec keeps the original descriptors out of the server. The copies dup2 makes on 0,
       1 and 2 do not carry the flag and stay open. */
    if (pipe2(down, O_CLOEXEC) || pipe2(up, O_CLOEXEC)) die("pipe failed");
    server = fork();
    if (server < 0) die("fork failed");
    if (server == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(down[0], 0);
        dup2(up[1], 1);
        if (null >= 0) dup2(null, 2);
        execvp(argv[6], argv + 6);
        _exit(127);
    }
    /* The client must not keep the write end of the reply pipe, or it would never see end of file
       after the server exits. */
    close(down[0]);
    close(up[1]);
    to_server = down[1];
    from_server = up[0];

    const char* init = "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                       "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n";
    write_all(init, strlen(init));
    await_reply(0);
    if (errors) die("initialize failed");
    const char* initialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
    /* A notification gets no reply, so nothing is awaited here. */
    write_all(initialized, strlen(initialized));

    /* Each request is the same text but for its id, written into a prepared buffer. */
    char head[64 * 1024], request[sizeof head + 32];
    int is_ping = strcmp(tool, "ping") == 0;
    /* The arguments are pasted in as raw JSON and must contain no newline, since a newline ends a
       message. The ping format has no conversions, so the extra parameters are ignored. */
    int tail_at = snprintf(head, sizeof head, is_ping ? "\"method\":\"ping\"}\n"
                                                      : "\"method\":\"tools/call\",\"params\":{\"name\":\"%s\",\"arguments\":%s}}\n",
                           tool, arguments);
    if (tail_at < 0 || (size_t)tail_at >= sizeof head) die("the arguments are too long");
    const char* prefix = "{\"jsonrpc\":\"2.0\",\"id\":";
    size_t prefix_len = strlen(prefix);
    memcpy(request, prefix, prefix_len);

    long long id = 1;
    for (int i = 0; i < 200; i++, id++) {
        /* The id's width varies, so the rest is copied in right after it each time: id 17 gives
           the prefix, "17," and then the head. */
        int k = sprintf(request + prefix_len, "%lld,", id);
        memcpy(request + prefix_len + k, head, (size_t)tail_at);
        write_all(request, prefix_len + (size_t)k + (size_t)tail_at);
        await_reply(id);
    }

    /* A server that fails the warm-up is not measured, so `errors` is 0 when the timed calls
       begin. */
    if (errors) {
        fprintf(stderr, "stdio_client: %lld of the warm-up calls failed; the first: %s\n", errors, first_error);
        die("the warm-up failed");
    }
    double* latencies = malloc(sizeof(double) * (size_t)n);
    if (!latencies) die("out of memory");
    other_lines = 0;
    /* Well away from the ids 1 to 200 of the warm-up, so a late reply to one of those cannot
       match. */
    id = 100000;
    /* The wall clock is read last here and first after the loop, which keeps the /proc reads out
       of the elapsed time. */
    double cpu0 = server_cpu_ns(), self0 = self_cpu_us(), t0 = now_us();
    for (long i = 0; i < n; i++, id++) {
        /* The latency covers building the request, writing it, waiting, and parsing the reply. */
        double sent = now_us();
        int k = sprintf(request + prefix_len, "%lld,", id);
        memcpy(request + prefix_len + k, head, (size_t)tail_at);
        write_all(request, prefix_len + (size_t)k + (size_t)tail_at);
        await_reply(id);
        latencies[i] = now_us() - sent;
    }
    double seconds = (now_us() - t0) / 1e6;
    double server_us = (server_cpu_ns() - cpu0) / 1e3 / (double)n;
    double client_us = (self_cpu_us() - self0) / (double)n;
    /* Has to come before the kill, because a dead process no longer reports its memory. */
    double peak = peak_rss_mib();
    kill(server, SIGKILL);
    waitpid(server, NULL, 0);

    qsort(latencies, (size_t)n, sizeof *latencies, by_value);
    /* Indexes into the sorted latencies: n = 1000 gives 500 and 990, and n = 1 gives 0 for both. */
    long p50 = n / 2, p99 = (long)(0.99 * (double)n);
    if (p99 >= n) p99 = n - 1;
    /* The label and tool are printed without escaping, so they must not contain quotes or
       backslashes. */
    printf("{\"server\":\"%s\",\"client\":\"native\",\"call\":\"%s\",\"n\":%ld,\"one_at_a_time_calls_per_s\":%.0f,"
           "\"p50_us\":%.1f,\"p99_us\":%.1f,\"server_cpu_us_per_call\":%.1f,\"client_cpu_us_per_call\":%.1f,"
           "\"errors\":%lld,\"peak_rss_mib\":%.1f}\n",
           label, tool, n, (double)n / seconds, latencies[p50], latencies[p99], server_us, client_us, errors, peak);
    /* The figures are already printed by now; the exit status tells the caller that some replies
       failed. */
    if (errors) {
        fprintf(stderr, "stdio_client: %lld failed replies; the first: %s\n", errors, first_error);
        return 1;
    }
    return 0;
}
