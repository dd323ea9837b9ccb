// Placeholders until the restore readers are complete: every call fails as not initialised.
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"

namespace {
uint8_t empty_dta[KtFileDtaBytes] = {};
int16_t not_ready() { return kt_Fail(KtError::NotInitialised); }
}  // namespace

int16_t KT_RVOLBEG(int16_t) { return not_ready(); }
int16_t KT_RVOLEND() { return 0; }
int16_t KT_RREADHE(int16_t) { return not_ready(); }
int16_t KT_RLOGHEA(int16_t) { return not_ready(); }
int16_t KT_RFILEBE(const char*, int16_t) { return not_ready(); }
int16_t KT_RFILERE(int16_t) { return not_ready(); }
int16_t KT_RFILEEN(int16_t) { return not_ready(); }
bool KT_ISLOGFI() { return false; }
const uint8_t* KT_FILEDTA() { return empty_dta; }
int16_t KT_RFLUSH() { return 2; }
