/* libquorvex: the Quorvex backup engine behind one C entry point, plus the host set-up of the
   emulated PC it runs on. Other languages bind to this surface; keep it stable. */
#ifndef QUORVEX_H
#define QUORVEX_H

#include <stddef.h>

#if defined(QV_BUILDING_LIBRARY)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qv_type {
    QV_NIL = 0,
    QV_NUMBER = 1,
    QV_STRING = 2,
    QV_LOGICAL = 3,
    QV_DATE = 4
} qv_type;

typedef struct qv_value {
    qv_type type;
    double number; /* QV_NUMBER */
    int logical;   /* QV_LOGICAL: 0 false, anything else true */
    char* text;    /* QV_STRING bytes (may hold zero bytes); QV_DATE: 8 characters YYYYMMDD */
    size_t length; /* bytes in text */
} qv_value;

/* Calls the callable function NAME with ARGC typed arguments. A string-variable argument
   (ZRFINDFIRS's third, ZRFINDNEXT's first) is filled in place: pass a text of 128 bytes.
   A result's text stays valid until the next qv_call. 0, or -1 when no function has that name. */
QV_API int qv_call(const char* name, int argc, qv_value* argv, qv_value* result);

#define QV_READONLY 1
#define QV_CREATE 2

/* Host set-up of the emulated PC. drive: 0 = A:, 1 = B:. 0 on success, -1 with a message from
   qv_last_error(). */
QV_API int qv_mount(int drive, const char* image_path,
                    int flags); /* QV_READONLY 1, QV_CREATE 2 (blank image if missing) */
QV_API int qv_eject(int drive);
QV_API int qv_set_drive_type(int drive, int bios_type);     /* AH=08h drive types: 1, 2, 3, 4, 6 */
QV_API int qv_map_drive(char letter, const char* host_dir); /* DOS drive letter -> host folder */
QV_API const char* qv_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
