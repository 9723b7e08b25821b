/*
 * detect.c - detects the NAT type with libnatprobe from C and prints it with the public address.
 *
 *   detect LOCAL-ADDRESS SERVER1 PORT1 SERVER2 PORT2
 *
 * Exits 0 when the detection ran, 1 when it failed, 2 on bad arguments.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <natprobe.h>

/* Reads a port number: 1 to 65535, nothing after it. */
static int parse_port(const char *text, int *port)
{
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535)
        return 0;
    *port = (int)value;
    return 1;
}

int main(int argc, char **argv)
{
    int port1 = 0;
    int port2 = 0;
    if (argc != 6 || !parse_port(argv[3], &port1) || !parse_port(argv[5], &port2)) {
        fprintf(stderr, "usage: %s LOCAL-ADDRESS SERVER1 PORT1 SERVER2 PORT2\n", argv[0]);
        return 2;
    }
    if (!Stun_Init()) {
        fprintf(stderr, "detect: the library did not start\n");
        return 1;
    }

    int status = 1;
    int natType = NAT_TYPE_UNDETERMINED;
    int result = Stun_GetNATType(argv[1], argv[2], port1, argv[4], port2, &natType);
    if (result == STUN_OK) {
        char *ip = NULL;
        Stun_GetNATIP(&ip);
        printf("NAT type: %d (%s)\n", natType, NatTypeName(natType));
        printf("public address: %s\n", ip[0] != '\0' ? ip : "(none)");
        status = 0;
    } else {
        fprintf(stderr, "detect: detection failed with code %d\n", result);
    }

    Stun_Finit();
    return status;
}
