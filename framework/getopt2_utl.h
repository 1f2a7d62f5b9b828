// Command-line words: the tokenizer that cuts a typed line into words in
// place, on the DFA engine.
#pragma once

// Cuts line in place into at most max words (blanks separate; a word may be
// in double or single quotes, with a backslash protecting the next
// character, which stays in the word) and stores pointers to them in argv.
// Words past max are not stored but the line is still cut. Returns the number
// of words stored.
int cmdexp_Tokenize(char *line, char **argv, int max);
