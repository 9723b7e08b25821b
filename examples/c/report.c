/*
 * report.c - runs the NAT behaviour report with libnatreport from C and prints its verdicts.
 *
 *   report LOCAL-ADDRESS SERVER1 PORT1 SERVER2 PORT2
 *
 * Exits 0 when the report ran, 1 when it failed or was interrupted, 2 on bad arguments.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <natreport.h>

static NatReportCancel *cancel;

/* Ctrl-C cancels the run; the record then holds what was concluded before. */
static void on_interrupt(int signo)
{
    (void)signo;
    NatReport_Cancel(cancel);
}

/* The event and its text belong to the library and last only for this call: copy what you keep. */
static int on_event(void *context, const NatReportEvent *event)
{
    (void)context;
    if (event->kind == NATREPORT_EVENT_CONCLUDED)
        fprintf(stderr, "%s: %s\n", NatReport_TestName(event->test), event->text);
    return 0;
}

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
    NatReportOptions options;
    NatReport_DefaultOptions(&options);
    if (argc != 6 || !parse_port(argv[3], &options.port1) || !parse_port(argv[5], &options.port2)) {
        fprintf(stderr, "usage: %s LOCAL-ADDRESS SERVER1 PORT1 SERVER2 PORT2\n", argv[0]);
        return 2;
    }
    options.localAddr = argv[1];
    options.server1 = argv[2];
    options.server2 = argv[4];
    options.onEvent = on_event;
    options.cancel = cancel = NatReport_CancelCreate();
    /* The record is some 19 KiB: on the heap rather than on the stack. */
    NatReport *report = malloc(sizeof *report);
    if (cancel == NULL || report == NULL) {
        fprintf(stderr, "report: out of memory\n");
        return 1;
    }
    signal(SIGINT, on_interrupt);
    int result = NatReport_Run(&options, report);
    signal(SIGINT, SIG_DFL);

    if (result == NATREPORT_OK || result == NATREPORT_ERR_CANCELLED) {
        printf("mapping: %s\n", NatReport_MappingName(report->mapping));
        printf("filtering: %s\n", NatReport_FilteringName(report->filtering));
        if (report->publicEndpoint.known)
            printf("public endpoint: %s port %u\n", report->publicEndpoint.address,
                   (unsigned)report->publicEndpoint.port);
        printf("NAT type: %d\n", report->natType);
        printf("peer-to-peer: %s\n", NatReport_P2pName(report->p2p));
        for (int i = 0; i < report->warningCount; ++i)
            fprintf(stderr, "warning: %s\n", report->warnings[i]);
    }
    if (result != NATREPORT_OK)
        fprintf(stderr, "report: %s\n", NatReport_ErrorText(result));
    free(report);
    NatReport_CancelDestroy(cancel);
    return result == NATREPORT_OK ? 0 : 1;
}
