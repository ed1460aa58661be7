/* Talvo: exact-diagonalisation engine for quantum many-body lattice models.
 * The plain C interface: requests and answers travel as JSON text. Every
 * answer string is owned by the caller and must be given back to
 * talvo_string_free. */
#ifndef TALVO_TALVO_H
#define TALVO_TALVO_H

#include <stdint.h>

#if defined(_WIN32)
#define TALVO_EXPORT __declspec(dllexport)
#else
#define TALVO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Releases an answer string returned by the engine; a null pointer is ignored. */
TALVO_EXPORT void talvo_string_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
