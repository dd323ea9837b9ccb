#pragma once
// Every callable of the engine, in engine types: integers int16_t, 32-bit integers int32_t
// (KT_CALCSPE uint32_t), logicals bool, strings zero-terminated (read only during the call;
// a returned string stays valid until the next call that changes it), dates 8 characters
// YYYYMMDD. The front ends include only this header.
#include <cstdint>

#include "engine/core/kt_contract.h"
#include "engine/util/file_select.h"

// Lifecycle.
int16_t KT_INIT(int16_t drive);
int16_t KT_REINIT(int16_t drive);
void KT_DEINIT();
uint32_t KT_CALCSPE();

// Backup stream.
int16_t KT_BFILEBE(const char* name, int16_t mode, bool is_log);
int16_t KT_BFILEBA(int16_t mode);
int16_t KT_BFILEEN(int16_t mode);
int16_t KT_BFLUSH();
void KT_RESETAR(const char* name);
int16_t KT_BRESTST();

// Drives, formatting, volumes and disk waits.
int16_t KTDRIVETYP(int16_t drive);
int16_t KT_FORMATT(int16_t cylinder, int16_t head);
int16_t KT_FMTDISK(int16_t start);
int16_t KT_BVOLBEG(int16_t skip_checks);
int16_t KT_BVOLEND();
int16_t KT_INSERTW(int16_t timeout_seconds, int16_t mode);
int16_t KT_REMOVEW(int16_t timeout_seconds, int16_t mode);

// Restore.
int16_t KT_RVOLBEG(int16_t mode);
int16_t KT_RVOLEND();
int16_t KT_RREADHE(int16_t mode);
int16_t KT_RLOGHEA(int16_t mode);
void KT_SETWANT(int16_t volume);
int16_t KT_RFILEBE(const char* name, int16_t mode);
int16_t KT_RFILERE(int16_t mode);
int16_t KT_RFILEEN(int16_t mode);
bool KT_ISLOGFI();
const uint8_t* KT_FILEDTA(); // exactly KtFileDtaBytes bytes, zero bytes included
int16_t KT_RFLUSH();

// Settings: getters and setters.
const char* KTGETSETNA();
const char* KTSETSETNA(const char* name);
const char* KTGETLOGPA();
const char* KTSETLOGPA(const char* path);
const char* KTGETTEMPD();
const char* KTSETTEMPD(const char* directory);
const char* KTGETBEGDA();
const char* KTSETBEGDA(const char* date);
const char* KTGETENDDA();
const char* KTSETENDDA(const char* date);
int16_t KTGETCMPST();
int16_t KTSETCMPST(int16_t style);
int16_t KTGETMINSV();
int16_t KTSETMINSV(int16_t percent);
int16_t KTGETCMPTY();
int16_t KTSETCMPTY(int16_t method);
bool KTGETALWAY();
bool KTSETALWAY(bool value);
bool KTGETFORMA();
bool KTSETFORMA(bool value);
bool KTGETDETEC();
bool KTSETDETEC(bool value);
int16_t KTGETCHGTI();
int16_t KTSETCHGTI(int16_t seconds);
bool KTGETVERIF();
bool KTSETVERIF(bool value);
bool KTGETCRC();
bool KTSETCRC(bool value);
bool KTGETLOGHI();
bool KTSETLOGHI(bool value);
bool KTGETLOGER();
bool KTSETLOGER(bool value);
int16_t KTGETOVERW();
int16_t KTSETOVERW(int16_t value);
bool KTGETINCRE();
bool KTSETINCRE(bool value);
bool KTGETRESET();
bool KTSETRESET(bool value);
bool KTGETINCEM();
bool KTSETINCEM(bool value);
bool KTGETUSETR();
bool KTSETUSETR(bool value);
int16_t KTGETENCRY();
int16_t KTSETENCRY(int16_t value);
const char* KTGETPASSW();
const char* KTSETPASSW(const char* password);
int16_t KTGETDISKT(int16_t drive);
int16_t KTSETDISKT(int16_t drive, int16_t type);
const char* KTGETMARK();
const char* KTSETMARK(const char* mark);
const char* KTGETBOOTM();
void KTSETBOOTM(const char* message);
int32_t KT_GETESTV(int16_t index);
void KT_SETESTV(int16_t index, int32_t value);
const char* KTVERSION();

// Queries of results.
int16_t KTERROR();
// KTERROR as its enumerator.
inline KtError kt_LastError() {
    return static_cast<KtError>(KTERROR());
}
int16_t KTDOSERROR();
int16_t KTDRIVENUM();
int16_t KTVOLNUM();
int16_t KTWANTVOLN();
int16_t KTCYLNUM();
int16_t KTHEADNUM();
bool KTFORMATTI();
const char* KTVOLLABEL();
// True when the disk last refused as out of sequence belongs to another set than the one being
// read.
bool KTOTHERSET();
// True when the open volume's index could not be read or was damaged, and its records were
// found by walking its data file; KTUNREADAB then gives the bytes of it that could not be read.
bool KTWALKED();
int32_t KTUNREADAB();
// True when the current file record carries a CRC of its data (its CRC flag is set).
bool KTFILECRC();
const char* KTTEMPNAME();
const char* KTFILENAME();
int32_t KTFILESIZE();
int16_t KTCMPTYPE();
int32_t KTFILEREAD();
int32_t KTFILEWRIT();
int32_t KTTOTREAD();
int32_t KTTOTWRIT();
int32_t KTVOLBYTES();
void KT_SETFILE(const char* name);
