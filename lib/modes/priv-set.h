// The process's effective privileges.  Privilege names are answered from
// Linux capabilities: "file_chown" is CAP_CHOWN, "file_owner" CAP_FOWNER,
// "file_dac_write" CAP_DAC_OVERRIDE, "file_dac_search" CAP_DAC_READ_SEARCH.
//
// Run state: the effective set is read once, by the first call that needs
// it, and later changes are deliberately not seen.
#pragma once

namespace fieldkit {

// A privilege set and the calls the caches are written against.
struct priv_set_t;
priv_set_t *priv_allocset();
// Fills SET with the process's set named SET_NAME ("Effective"); 0 or -1.
[[nodiscard]] int getppriv(const char *set_name, priv_set_t *set);
bool priv_ismember(const priv_set_t *set, const char *privilege);
void priv_freeset(priv_set_t *set);

// 0 when the effective set is in memory, -1 when it could not be read.
int priv_set_initialize();
// 1 member, 0 not, -1 the set could not be read.
int priv_set_ismember(const char *name);
// Whether the process may write any file ("file_dac_write"); computed once.
bool can_write_any_file();

}  // namespace fieldkit
