/*
 * Supplies the text that greet() prints in front of the name.
 */
#ifndef GREET_SUB_DETAIL_H
#define GREET_SUB_DETAIL_H

#define GREET_PREFIX "hello, "

#endif
