/* A capture of the IPv4 frames lo receives, for the host's decoder: a packet socket of every
   protocol records them while a program's sections send, and they are printed as "# pcap:"
   lines, a capture file that the host's tshark reads (tests/guest/net_decoders.py). Frames
   larger than a capture record takes are left out. */
#ifndef LO_CAPTURE_H
#define LO_CAPTURE_H

#include <abi/packet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <tap.h>
#include <unistd.h>

struct lo_capture {
    int fd;              /* the packet socket, -1 when none */
    unsigned char *file; /* the capture file: its header, then a record for each frame */
    int size, len, frames;
};

static void capture_open(struct lo_capture *c, unsigned char *file, int size)
{
    static const unsigned char global[24] = { 0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0 };
    c->fd = socket(AF_PACKET, SOCK_RAW, htons(0x0003));
    c->file = file;
    c->size = size;
    memcpy(file, global, sizeof global);
    c->len = sizeof global;
    c->frames = 0;
}

/* Saves the IPv4 frames received so far. */
static void capture_drain(struct lo_capture *c)
{
    if (c->fd < 0)
        return;
    static unsigned char buf[2048];
    for (;;) {
        struct packet_address from;
        socklen_t fl = sizeof from;
        int n = (int)recvfrom(c->fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
        if (n < 0)
            break;
        if (from.pkttype != PACKET_HOST || n < 34 || n == (int)sizeof buf || buf[12] != 0x08 ||
            buf[13] != 0x00)
            continue;
        unsigned rec[4] = { 0, (unsigned)c->frames, (unsigned)n, (unsigned)n };
        if (c->len + 16 + n > c->size)
            break;
        memcpy(c->file + c->len, rec, 16);
        memcpy(c->file + c->len + 16, buf, (size_t)n);
        c->len += 16 + n;
        c->frames++;
    }
}

/* Prints the capture and checks that it holds at least `least` frames. */
static void capture_print(struct lo_capture *c, int least)
{
    if (c->fd < 0)
        return;
    capture_drain(c);
    char line[2 * 64 + 1];
    for (int at = 0; at < c->len; at += 64) {
        int n = c->len - at < 64 ? c->len - at : 64;
        for (int i = 0; i < n; i++)
            snprintf(line + 2 * i, 3, "%02x", c->file[at + i]);
        diag("pcap: %s", line);
    }
    ok(c->frames >= least, "%d received frames saved as a capture file", c->frames);
    close(c->fd);
}

#endif
