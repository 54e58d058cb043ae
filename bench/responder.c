/* A fast emulated module on the master side of a fresh pseudo-terminal.
 *
 * Prints the slave's path on stdout, then answers every request frame
 * 0x05 0x10 <crc> END with the data frame 0x05 0x10 0x34 0x12 <crc> END
 * (askWord of address 5, command 16, value 0x1234). Any other frame gets
 * no answer and is counted. The loop sleeps in poll between frames: a
 * spinning responder would take a whole core from the tty work of the
 * kernel on a two-core machine.
 *
 * It keeps a descriptor of the slave open, so that clients can come and go
 * without the master seeing a hang-up, and it exits when its standard input
 * reaches end of file (the driver holds the other end of that pipe) or on
 * SIGTERM/SIGINT. On exit it prints "answered N unknown M" on stderr.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define END 0xC0

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig; stop = 1; }

static unsigned char crc8(const unsigned char *p, size_t n) {
    unsigned crc = 0;
    while (n--) {
        crc ^= *p++;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
    }
    return (unsigned char)crc;
}

int main(void) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
        perror("responder: posix_openpt");
        return 1;
    }
    const char *path = ptsname(master);
    int slave = open(path, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        perror("responder: open slave");
        return 1;
    }
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    const unsigned char request[] = {0x05, 0x10};
    unsigned char expected[3] = {0x05, 0x10, 0};
    expected[2] = crc8(request, 2);
    unsigned char reply[6] = {0x05, 0x10, 0x34, 0x12, 0, END};
    reply[4] = crc8(reply, 4);
    /* Neither check byte needs escaping. */
    if (expected[2] == END || expected[2] == 0xDB || reply[4] == END || reply[4] == 0xDB) {
        fprintf(stderr, "responder: check byte needs escaping\n");
        return 1;
    }

    printf("%s\n", path);
    fflush(stdout);

    unsigned long answered = 0, unknown = 0;
    unsigned char frame[256];
    size_t fill = 0;
    struct pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (!stop) {
        int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            perror("responder: poll");
            return 1;
        }
        if (fds[1].revents) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0)
                break;
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        unsigned char in[256];
        ssize_t got = read(master, in, sizeof in);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            perror("responder: read");
            return 1;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (in[i] != END) {
                if (fill < sizeof frame)
                    frame[fill++] = in[i];
                continue;
            }
            if (fill == 3 && memcmp(frame, expected, 3) == 0) {
                if (write(master, reply, sizeof reply) != (ssize_t)sizeof reply) {
                    perror("responder: write");
                    return 1;
                }
                ++answered;
            } else if (fill > 0) {
                ++unknown;
            }
            fill = 0;
        }
    }
    fprintf(stderr, "answered %lu unknown %lu\n", answered, unknown);
    close(slave);
    close(master);
    return 0;
}
