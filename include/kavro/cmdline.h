// Parsers of command-line texts: numbers, lists, sizes and param=value
// words.
#pragma once

#include <kavro/gfp.h>
#include <kavro/types.h>

extern "C" {
// Reads an integer at *str (decimal, 0x hex or 0 octal, optional '-').
// 0: no number; 1: a number and no comma after it; 2: a comma follows
// (skipped); 3: a '-' follows (a range; the '-' is skipped).
int get_option(char **str, int *pint);
// Fills ints[1..] with the numbers and expanded ranges of `str`, at most
// nints - 1 of them, and ints[0] with their count; returns the position
// after the last one parsed.
char *get_options(const char *str, int nints, int *ints);
// A number with an optional K/M/G/T/P/E suffix (powers of 1024).
unsigned long long memparse(const char *ptr, char **retptr);
// Splits the next blank-separated word of `args` into param and value
// (value null without '='), honouring double quotes; terminates the word
// in place and returns the position after it.
char *next_arg(char *args, char **param, char **val);
// True when the comma-separated `list` holds `option` as a whole item.
bool cmdline_option_in_list(const char *list, const char *option);
char *skip_spaces(const char *str);
// Splits `str` into an allocated, null-terminated vector of words.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
}
