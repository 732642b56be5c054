// Prints its arguments, its environment size and what it reads from standard input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern char** environ;

int main(int argc, char** argv) {
    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) printf("argv[%d]=%s\n", i, argv[i]);
    int env = 0;
    for (char** e = environ; e && *e; ++e) ++env;
    printf("environ=%d\n", env);
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf - 1, stdin);
    buf[n] = 0;
    printf("stdin=%s|eof=%d\n", buf, feof(stdin) ? 1 : 0);
    fprintf(stderr, "to stderr\n");
    return argc > 1 && strcmp(argv[1], "fail") == 0 ? 7 : 0;
}
