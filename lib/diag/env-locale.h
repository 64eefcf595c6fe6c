// The locale of the environment, set when first needed.  Most runs print
// nothing and never consult the locale, so loading it at start-up would be
// most of a run's start-up cost; instead every function whose result
// depends on it (character classes and multibyte conversion, the encoding's
// name, the C library's message texts, a category's name) asks for it
// first.  Output is as if the program had called setlocale(LC_ALL, "") at
// start-up.
//
// Run state: whether the locale is wanted, and whether it is set, are the
// process's.
#pragma once

namespace fieldkit {

// Called once by the program at start-up, in place of setlocale: from then
// on the first use_environment_locale sets the environment's locale.  A
// process that never calls it (a test that sets its own locale) is never
// switched by use_environment_locale.
void set_locale_when_needed();
// Sets the environment's locale (setlocale(LC_ALL, "")) if
// set_locale_when_needed asked for it and it is not set yet.  Keeps errno.
void use_environment_locale();
// Called before each change of the working directory: sets the locale now,
// as use_environment_locale, when its files would be looked for elsewhere
// from another directory, as they are when an entry of LOCPATH is not an
// absolute name (the C library takes locale names themselves with a slash
// only when absolute).  Otherwise the locale stays unset until needed, and
// loads the same from anywhere.  Keeps errno.
void use_environment_locale_before_chdir();

}  // namespace fieldkit
