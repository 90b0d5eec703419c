// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

/* The simulated device's power tools and container start tool, one program
 * for all of them: the tests, the demo and the benchmarks copy it to the
 * tool paths of the sandbox variant, where it takes the name it was started
 * under (tavo-set-wake-trigger, tavo-alarm-poweroff, tavo-sleep, crateup).
 *
 * Each run, with LINE its name and arguments joined by blanks:
 * - appends LINE to DIR/calls.log, and the name and each argument followed
 *   by '|' to DIR/argv.log (to show argument boundaries);
 * - prints "+ LINE" on standard output;
 * - sources DIR/tool-hook.sh, when there is one, in /bin/sh with $line set
 *   to LINE; the hook's exit status (or the $status it sets) becomes the
 *   tool's;
 * - sleeps for the milliseconds that DIR/tool-delay gives for LINE;
 * - waits until the path that DIR/tool-block gives for LINE exists (a
 *   minute at the most);
 * - exits with the status that DIR/tool-status gives for LINE (else 0 or
 *   the hook's).
 * The control files hold lines "ENTRY<tab>VALUE"; ENTRY is LINE itself, or
 * a beginning of it followed by '*'. The last matching line counts.
 *
 * DIR is the sandbox's root: DMT_SANDBOX_ROOT from the environment, which
 * the daemon of the sandbox variant passes on to the programs it starts, or
 * when that is unset or empty the root compiled in (DMT_DEVICE_DIR). With
 * no control files it does no more than record its call, so that it stands
 * in for instant tools in the benchmarks too (linked statically there is no
 * dynamic loading to pay for). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PATH_SIZE 4096

static char line[PATH_SIZE * 4];

static const char *control(const char *name)
{
    static char path[PATH_SIZE];
    const char *dir = getenv("DMT_SANDBOX_ROOT");
    if (dir == NULL || dir[0] == '\0')
        dir = DMT_DEVICE_DIR;
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    return path;
}

static void append(const char *name, const char *text)
{
    int fd = open(control(name), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t length = strlen(text);
    if (write(fd, text, length) != (ssize_t)length)
        perror(name);
    close(fd);
}

/* The value that the control file gives for the line, or NULL. */
static const char *lookup(const char *name)
{
    static char value[PATH_SIZE];
    FILE *file = fopen(control(name), "re");
    if (file == NULL)
        return NULL;
    const char *found = NULL;
    char entry[sizeof(line) + PATH_SIZE];
    while (fgets(entry, sizeof(entry), file) != NULL) {
        entry[strcspn(entry, "\n")] = '\0';
        char *tab = strchr(entry, '\t');
        if (tab == NULL)
            continue;
        *tab = '\0';
        size_t length = strlen(entry);
        int match = length > 0 && entry[length - 1] == '*' ? strncmp(entry, line, length - 1) == 0
                                                             : strcmp(entry, line) == 0;
        if (match) {
            snprintf(value, sizeof(value), "%s", tab + 1);
            found = value;
        }
    }
    fclose(file);
    return found;
}

static void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

static int run_hook(void)
{
    const char *hook = control("tool-hook.sh");
    if (access(hook, F_OK) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "line=$1; status=0; . \"$2\"; exit $status", "sh", line, hook,
              (char *)NULL);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char **argv)
{
    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    char boundaries[sizeof(line) + 2];
    snprintf(line, sizeof(line), "%s", name);
    snprintf(boundaries, sizeof(boundaries), "%s|", name);
    for (int i = 1; i < argc; ++i) {
        size_t used = strlen(line);
        snprintf(line + used, sizeof(line) - used, " %s", argv[i]);
        used = strlen(boundaries);
        snprintf(boundaries + used, sizeof(boundaries) - used, "%s|", argv[i]);
    }
    strcat(boundaries, "\n");
    char record[sizeof(line) + 2];
    snprintf(record, sizeof(record), "%s\n", line);
    append("calls.log", record);
    append("argv.log", boundaries);
    char shown[sizeof(line) + 4];
    int length = snprintf(shown, sizeof(shown), "+ %s\n", line);
    if (write(STDOUT_FILENO, shown, (size_t)length) != length) {
        /* Nobody reads the output: the call still counts. */
    }

    int status = run_hook();
    const char *delay = lookup("tool-delay");
    if (delay != NULL)
        sleep_ms(atol(delay));
    const char *block = lookup("tool-block");
    if (block != NULL) {
        char path[PATH_SIZE];
        snprintf(path, sizeof(path), "%s", block);
        struct stat st;
        /* At most a minute: a test that failed must not leave it behind. */
        for (int waited = 0; waited < 60000 && stat(path, &st) != 0; waited += 10)
            sleep_ms(10);
    }
    const char *code = lookup("tool-status");
    if (code != NULL)
        status = atoi(code);
    return status;
}
