/* Stands in for xdg-open in the benchmark: appends "<CLOCK_MONOTONIC ns> <link>" to the
 * file named by VASHELO_BENCH_OPENER_LOG. A compiled program, so that the time is taken
 * as soon as the opener runs, on the clock the bench and the program read too. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* log = getenv("VASHELO_BENCH_OPENER_LOG");
    if (log == NULL || *log == '\0') return 3;
    char line[4096];
    /* The link may end with the address file's line feed: written escaped, one record a line. */
    int n = snprintf(line, sizeof line, "%lld ",
                     (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    const char* link = argc > 1 ? argv[1] : "";
    for (; *link != '\0' && n < (int)sizeof line - 4; ++link) {
        if (*link == '\n') {
            line[n++] = '\\';
            line[n++] = 'n';
        } else if (*link == '\\') {
            line[n++] = '\\';
            line[n++] = '\\';
        } else {
            line[n++] = *link;
        }
    }
    line[n++] = '\n';
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 4;
    const int ok = write(fd, line, (size_t)n) == n;
    close(fd);
    return ok ? 0 : 5;
}
