/* The limit: a bare client that makes exactly the system calls of one
 * exchange and nothing else. Per exchange: frame the request (check byte,
 * escapes, END), tcflush the input, one write, tcdrain, then poll (10 ms)
 * and read until an END arrives, decode in place, verify the check byte and
 * take the little-endian word. The line is set up as the module sets it up:
 * raw, 115200 baud, VMIN = VTIME = 0.
 */
#include <errno.h>
#include <poll.h>
#include <string.h>

#include "client_common.h"

#define END 0xC0
#define ESC 0xDB

static unsigned char crc_table[256];

static void make_table(void) {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int b = 0; b < 8; ++b)
            r = (r & 0x80) ? ((r << 1) ^ 0x07) : (r << 1);
        crc_table[i] = (unsigned char)r;
    }
}

static unsigned char crc8(const unsigned char *p, size_t n) {
    unsigned char c = 0;
    while (n--)
        c = crc_table[c ^ *p++];
    return c;
}

static size_t put(unsigned char b, unsigned char *out) {
    if (b == END || b == ESC) {
        out[0] = ESC;
        out[1] = b == END ? 0xDC : 0xDD;
        return 2;
    }
    out[0] = b;
    return 1;
}

/* Returns the payload length, or -1 for no answer or a bad frame. */
static int transact(int fd, const unsigned char *req, size_t n, unsigned char *payload) {
    unsigned char buf[128];
    size_t len = 0;
    for (size_t i = 0; i < n; ++i)
        len += put(req[i], buf + len);
    len += put(crc8(req, n), buf + len);
    buf[len++] = END;

    if (tcflush(fd, TCIFLUSH) < 0 || write(fd, buf, len) < 0 || tcdrain(fd) < 0)
        return -1;

    struct pollfd p = {fd, POLLIN, 0};
    size_t got = 0;
    for (;;) {
        int r = poll(&p, 1, 10);
        if (r <= 0)
            return -1;
        ssize_t k = read(fd, buf + got, sizeof buf - got);
        if (k <= 0)
            return -1;
        size_t start = got;
        got += (size_t)k;
        if (start == 0) { /* drop END bytes ahead of the frame */
            size_t lead = 0;
            while (lead < got && buf[lead] == END)
                ++lead;
            if (lead) {
                memmove(buf, buf + lead, got - lead);
                got -= lead;
            }
        }
        unsigned char *end = memchr(buf + start, END, got - start);
        if (end) {
            got = (size_t)(end - buf);
            break;
        }
        if (got >= sizeof buf)
            return -1;
    }
    /* Decode in place. */
    size_t m = 0;
    int esc = 0;
    for (size_t i = 0; i < got; ++i) {
        unsigned char b = buf[i];
        if (b == ESC) {
            esc = 1;
        } else if (b == 0xDC || b == 0xDD) {
            buf[m++] = esc ? (b == 0xDC ? END : ESC) : b;
            esc = 0;
        } else {
            buf[m++] = b;
        }
    }
    if (m < 3 || crc8(buf, m) != 0)
        return -1;
    memcpy(payload, buf + 2, m - 3);
    return (int)(m - 3);
}

static int ask_word(void *ctx) {
    const int fd = *(int *)ctx;
    static const unsigned char req[2] = {5, 16};
    unsigned char payload[128];
    if (transact(fd, req, 2, payload) != 2)
        return 1;
    return (payload[0] | payload[1] << 8) != 0x1234;
}

int main(int argc, char **argv) {
    const char *path = bench_path(argc, argv);
    make_table();

    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    struct termios saved, raw;
    if (fcntl(fd, F_SETFL, 0) < 0 || tcgetattr(fd, &saved) < 0) {
        perror("line set-up");
        return 1;
    }
    raw = saved;
    cfmakeraw(&raw);
    cfsetspeed(&raw, B115200);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) < 0) {
        perror("tcsetattr");
        return 1;
    }
    int rc = bench_main(argc, argv, ask_word, &fd);
    tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    return rc;
}
