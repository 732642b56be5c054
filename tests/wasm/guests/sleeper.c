// Sleeps far longer than any test's time-out.
#include <stdio.h>
#include <unistd.h>

int main(void) {
    puts("sleeping");
    sleep(30);
    puts("woke");
    return 0;
}
