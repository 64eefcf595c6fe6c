#ifndef GREET_H
#define GREET_H

/* Writes the greeting for NAME to standard output; returns 0 on success. */
int greet(const char *name);

#endif
