/* The scripted peer's scripts (the .pkt files of tcp_scripts/), built into the program by
   tcp_scripts/embed.py; listed ones are those of tcp_scripts/run.list. */
#ifndef TCP_SCRIPTS_H
#define TCP_SCRIPTS_H

struct peer_script {
    const char *name;  /* the file's name without .pkt */
    const char *title; /* its first line, a comment saying what it checks */
    const char *text;
    int listed;        /* run by the test */
};

/* Ends with a record of null name. */
extern const struct peer_script peer_scripts[];

#endif
